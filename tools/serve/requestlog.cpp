/*
 * Writes one line per answered request to standard output: the line is built first, with method
 * and target escaped, then printed and flushed under a mutex.
 */
#include "requestlog.h"

#include <httplib.h>

#include <cstdio>
#include <ctime>
#include <mutex>

std::string EscapeForLog(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // unsigned char keeps bytes from 0x80 up positive, so both indexes stay within hex: 0xc3 takes
    // hex[12] and hex[3].
    for (const unsigned char c : text) {
        // A space is escaped too, so a target cannot add fields to the line; a backslash becomes
        // \x5c, so a literal "\x41" cannot pass for an escaped byte.
        if (c < 0x21 || c > 0x7e || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void LogRequest(const httplib::Request& request, const httplib::Response& response)
{
    // The server answers on several threads; one line must never be split
    // by another.
    static std::mutex mutex;

    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    // A content provider sets content_length_ and leaves body empty, so a streamed file counts
    // with its announced length.
    const size_t bytes =
        response.content_length_ > 0 ? response.content_length_ : response.body.size();
    const std::string line = std::string("[") + stamp + "] " + request.remote_addr + " " +
                             EscapeForLog(request.method) + " " + EscapeForLog(request.target) +
                             " " + std::to_string(response.status) + " " + std::to_string(bytes) +
                             "\n";

    std::lock_guard<std::mutex> lock(mutex);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}
