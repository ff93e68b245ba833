#include "fileresponder.h"

#include "servepath.h"

#include <httplib.h>

#include <fstream>
#include <memory>

namespace {

bool sendFile(httplib::Response& response, const std::filesystem::path& file)
{
    auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (!*stream || error)
        return false;

    // Streamed in pieces, so a large game file never sits in memory whole.
    response.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                                  [stream](size_t offset, size_t length, httplib::DataSink& sink) {
                                      char buffer[64 * 1024];
                                      stream->clear();
                                      stream->seekg(static_cast<std::streamoff>(offset));
                                      while (length > 0) {
                                          const size_t chunk =
                                              length < sizeof buffer ? length : sizeof buffer;
                                          stream->read(buffer, static_cast<std::streamsize>(chunk));
                                          const auto got = static_cast<size_t>(stream->gcount());
                                          if (got == 0 || !sink.write(buffer, got))
                                              return false;
                                          length -= got;
                                      }
                                      return true;
                                  });
    return true;
}

// A range that starts past the end cannot be served; the library would
// answer it with an empty 206.
bool rangesSatisfiable(const httplib::Request& request, const std::filesystem::path& file)
{
    std::error_code error;
    const auto size = static_cast<ssize_t>(std::filesystem::file_size(file, error));
    for (const httplib::Range& range : request.ranges) {
        if (range.first >= size || (range.first < 0 && range.second == 0))
            return false;
    }
    return true;
}

} // namespace

void InstallFileResponder(httplib::Server& server, const std::filesystem::path& root)
{
    server.set_pre_routing_handler([root](const httplib::Request& request,
                                          httplib::Response& response) {
        if (request.method != "GET" && request.method != "HEAD") {
            response.status = 405;
            response.set_header("Allow", "GET, HEAD");
            return httplib::Server::HandlerResponse::Handled;
        }
        const ServePath::Resolution found = ServePath::Resolve(root, request.target, request.path);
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
            if (!rangesSatisfiable(request, found.file))
                response.status = 416;
            else if (!sendFile(response, found.file))
                response.status = 404;
            break;
        }
        return httplib::Server::HandlerResponse::Handled;
    });
}
