#pragma once

#include <sys/stat.h>

#include <string>

// The validators of one served file and the conditional headers that
// compare against them (RFC 9110 §8.8, §13).
struct Validators
{
    std::string etag;         // strong, quoted: inode, size and modification time
    std::string lastModified; // IMF-fixdate of the modification time
    long long modifiedSeconds = 0;

    static Validators Of(const struct stat& info);

    // If-None-Match: "*" or a list of entity tags, compared weakly (a W/
    // prefix on either side is ignored).
    bool noneMatchHits(const std::string& header) const;
    // If-Modified-Since: true when the file has not changed since that date;
    // false for a date that cannot be read.
    bool notModifiedSince(const std::string& header) const;
    // If-Range: an entity tag must match strongly (never a weak one), a
    // date exactly; otherwise the range is not served.
    bool rangeStillValid(const std::string& header) const;
};
