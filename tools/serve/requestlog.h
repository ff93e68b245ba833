#pragma once

#include <string>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

// One line per request on standard output, flushed at once so that a
// script or test reading the log sees each request as it happens:
// "[YYYY-MM-DD HH:MM:SS] ADDRESS METHOD TARGET STATUS BYTES".
// The target is written as sent, with control and non-ASCII bytes escaped.
void LogRequest(const httplib::Request& request, const httplib::Response& response);

// The target as it appears in the log.
std::string EscapeForLog(const std::string& text);
