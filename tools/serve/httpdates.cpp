/*
 * Converts between time_t and the date text of HTTP headers, one function per direction; both work
 * in UTC and keep nothing between calls.
 */
#include "httpdates.h"

#include <cstring>

namespace HttpDates {

std::string Format(std::time_t time)
{
    // strftime's names follow the locale; HTTP's are always English.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    // The _r form fills the caller's struct, so threads answering at once share no buffer.
    gmtime_r(&time, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                  utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

std::optional<std::time_t> Parse(const std::string& text)
{
    // strptime reads the C locale's English names, which are HTTP's.
    static const char* const forms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                        "%a %b %e %H:%M:%S %Y"};
    for (const char* form : forms) {
        // Cleared for each form, since a failed strptime may already have filled some fields.
        std::tm utc{};
        const char* end = strptime(text.c_str(), form, &utc);
        // The whole text must be used up: a valid date with anything after it matches no form.
        if (end && *end == '\0')
            return timegm(&utc);
    }
    return std::nullopt;
}

} // namespace HttpDates
