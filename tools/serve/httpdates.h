#pragma once

#include <ctime>
#include <optional>
#include <string>

// The dates of HTTP headers (RFC 9110 §5.6.7), always in UTC.
namespace HttpDates {

// The preferred form, IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string Format(std::time_t time);

// Reads an IMF-fixdate and the two obsolete forms every recipient must
// still accept ("Sunday, 06-Nov-94 08:49:37 GMT" and asctime's
// "Sun Nov  6 08:49:37 1994"); nothing for anything else, so a header with
// a date that cannot be read is ignored rather than guessed at.
std::optional<std::time_t> Parse(const std::string& text);

} // namespace HttpDates
