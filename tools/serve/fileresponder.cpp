#include "fileresponder.h"

#include "byterange.h"
#include "connectionstream.h"
#include "servepath.h"
#include "validators.h"

#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

namespace {

using FileStatus = struct stat;

// One opened file. The length announced and the bytes sent both come from
// this descriptor, so a file replaced by a rename while it is served is
// sent whole as it was when opened, never with the other file's length.
struct OpenFile
{
    int fd = -1;
    FileStatus info{};
    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
    std::uint64_t size() const { return static_cast<std::uint64_t>(info.st_size); }
};

std::shared_ptr<OpenFile> openRegular(const std::filesystem::path& path)
{
    auto file = std::make_shared<OpenFile>();
    // The path is canonical: a link found at its end now was put there
    // after it was checked.
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file->fd < 0 || ::fstat(file->fd, &file->info) != 0 || !S_ISREG(file->info.st_mode))
        return nullptr;
    return file;
}

// Bytes first..first+length-1 of the file, streamed in pieces so a large
// game file never sits in memory whole.
void sendBytes(httplib::Response& response, const std::shared_ptr<OpenFile>& file,
               std::uint64_t first, std::uint64_t length)
{
    response.set_content_provider(
        static_cast<size_t>(length), "application/octet-stream",
        [file, first](size_t offset, size_t count, httplib::DataSink& sink) {
            char buffer[64 * 1024];
            std::uint64_t at = first + offset;
            while (count > 0) {
                const size_t piece = count < sizeof buffer ? count : sizeof buffer;
                const ssize_t got = ::pread(file->fd, buffer, piece, static_cast<off_t>(at));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0 || !sink.write(buffer, static_cast<size_t>(got)))
                    return false;
                at += static_cast<std::uint64_t>(got);
                count -= static_cast<size_t>(got);
            }
            return true;
        });
}

// Objects are named by the SHA-256 of their content, so no cache ever
// needs to ask again; every other path (library.db first of all) may change
// with the next publish and is checked with the server each time.
const char* cacheControlFor(const std::string& path)
{
    return path.compare(0, 9, "/objects/") == 0 ? "public, max-age=31536000, immutable"
                                                : "no-cache";
}

// Answers a request for an opened file, conditional headers and ranges
// included, in the order RFC 9110 §13.2.2 gives them.
void answerFile(const httplib::Request& request, httplib::Response& response,
                const std::shared_ptr<OpenFile>& file)
{
    const Validators validators = Validators::Of(file->info);
    response.set_header("ETag", validators.etag);
    response.set_header("Last-Modified", validators.lastModified);
    response.set_header("Cache-Control", cacheControlFor(request.path));
    response.set_header("Accept-Ranges", "bytes");

    const bool notModified =
        request.has_header("If-None-Match")
            ? validators.noneMatchHits(request.get_header_value("If-None-Match"))
            : request.has_header("If-Modified-Since") &&
                  validators.notModifiedSince(request.get_header_value("If-Modified-Since"));
    if (notModified) {
        response.status = 304;
        // What a 200 would have announced; a 304 never carries a body.
        response.set_header("Content-Length", std::to_string(file->size()));
        return;
    }

    // Ranges are defined for GET only, and If-Range decides whether the
    // client's partial copy is still this file.
    ByteRange range;
    if (request.method == "GET" && request.has_header(kRangeHeader) &&
        (!request.has_header("If-Range") ||
         validators.rangeStillValid(request.get_header_value("If-Range"))))
        range = ByteRange::Of(request.get_header_value(kRangeHeader), file->size());

    switch (range.kind) {
    case ByteRange::Kind::Whole:
        response.status = 200;
        sendBytes(response, file, 0, file->size());
        break;
    case ByteRange::Kind::Part:
        response.status = 206;
        response.set_header("Content-Range", range.contentRange(file->size()));
        sendBytes(response, file, range.first, range.length());
        break;
    case ByteRange::Kind::Unsatisfiable:
        response.status = 416;
        response.set_header("Content-Range", range.contentRange(file->size()));
        break;
    }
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
                file = openRegular(found.file);
                if (file)
                    answerFile(request, response, file);
                else
                    response.status = 404;
                break;
            }
            return httplib::Server::HandlerResponse::Handled;
        });
}
