#include "fileresponder.h"

#include "servepath.h"

#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {

// One opened file. The length announced and the bytes sent both come from
// this descriptor, so a file replaced by a rename while it is served is
// sent whole as it was when opened, never with the other file's length.
struct OpenFile
{
    int fd = -1;
    off_t size = 0;
    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::shared_ptr<OpenFile> openRegular(const std::filesystem::path& path)
{
    auto file = std::make_shared<OpenFile>();
    // The path is canonical: a link found at its end now was put there
    // after it was checked.
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat info;
    if (file->fd < 0 || ::fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode))
        return nullptr;
    file->size = info.st_size;
    return file;
}

void sendFile(httplib::Response& response, const std::shared_ptr<OpenFile>& file)
{
    // Streamed in pieces, so a large game file never sits in memory whole.
    response.set_content_provider(
        static_cast<size_t>(file->size), "application/octet-stream",
        [file](size_t offset, size_t length, httplib::DataSink& sink) {
            char buffer[64 * 1024];
            while (length > 0) {
                const size_t chunk = length < sizeof buffer ? length : sizeof buffer;
                const ssize_t got = ::pread(file->fd, buffer, chunk, static_cast<off_t>(offset));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0 || !sink.write(buffer, static_cast<size_t>(got)))
                    return false;
                offset += static_cast<size_t>(got);
                length -= static_cast<size_t>(got);
            }
            return true;
        });
}

// A range that starts past the end cannot be served; the library would
// answer it with an empty 206.
bool rangesSatisfiable(const httplib::Request& request, off_t size)
{
    for (const httplib::Range& range : request.ranges) {
        if (range.first >= size || (range.first < 0 && range.second == 0))
            return false;
    }
    return true;
}

} // namespace

void InstallFileResponder(httplib::Server& server, const std::filesystem::path& folder)
{
    server.set_pre_routing_handler(
        [folder](const httplib::Request& request, httplib::Response& response) {
            if (request.method != "GET" && request.method != "HEAD") {
                response.status = 405;
                response.set_header("Allow", "GET, HEAD");
                return httplib::Server::HandlerResponse::Handled;
            }
            // Looked up for every request: a publish switches the tree by
            // replacing the link.
            const std::filesystem::path root = ServePath::ServedRoot(folder);
            const ServePath::Resolution found =
                root.empty() ? ServePath::Resolution()
                             : ServePath::Resolve(root, request.target, request.path);
            std::shared_ptr<OpenFile> file;
            switch (found.outcome) {
            case ServePath::Outcome::BadRequest:
                response.status = 400;
                break;
            case ServePath::Outcome::NotFound:
                response.status = 404;
                break;
            case ServePath::Outcome::File:
                // The status stays unset for a file, so the library answers a
                // range request with 206 and applies the range itself.
                file = openRegular(found.file);
                if (!file)
                    response.status = 404;
                else if (!rangesSatisfiable(request, file->size))
                    response.status = 416;
                else
                    sendFile(response, file);
                break;
            }
            return httplib::Server::HandlerResponse::Handled;
        });
}
