/*
 * Derives an entity tag and a modification time from a file's stat data and compares a request's
 * conditional headers with them. Of fills the struct, and the comparing methods only read it.
 * Header values lose their outer blanks first; tags are then compared as text, quotes included,
 * and dates as whole seconds.
 */
#include "validators.h"

#include "httpdates.h"

#include <cstdio>
#include <vector>

namespace {

std::string withoutBlanks(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// The entity tags of a list; quoted tags may hold commas.
std::vector<std::string> entityTags(const std::string& header)
{
    std::vector<std::string> tags;
    std::string current;
    bool quoted = false;
    for (const char c : header) {
        // The quotes stay in the tag because etag holds them too: the list "a,b", W/"c" gives
        // "a,b" and W/"c".
        if (c == '"')
            quoted = !quoted;
        if (c == ',' && !quoted) {
            tags.push_back(withoutBlanks(current));
            current.clear();
        } else {
            current += c;
        }
    }
    tags.push_back(withoutBlanks(current));
    return tags;
}

std::string opaque(const std::string& tag)
{
    return tag.compare(0, 2, "W/") == 0 ? tag.substr(2) : tag;
}

} // namespace

Validators Validators::Of(const struct stat& info)
{
    Validators validators;
    // Any change of the file's content by a publisher (a rename over it, a
    // rewrite) changes one of the three.
    char tag[96];
    std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx.%09ld\"",
                  static_cast<unsigned long long>(info.st_ino),
                  static_cast<unsigned long long>(info.st_size),
                  static_cast<unsigned long long>(info.st_mtim.tv_sec),
                  static_cast<long>(info.st_mtim.tv_nsec));
    validators.etag = tag;
    // Whole seconds, the precision of HTTP dates; the nanoseconds count only in the tag.
    validators.modifiedSeconds = static_cast<long long>(info.st_mtim.tv_sec);
    validators.lastModified = HttpDates::Format(info.st_mtim.tv_sec);
    return validators;
}

bool Validators::noneMatchHits(const std::string& header) const
{
    if (withoutBlanks(header) == "*")
        return true;
    for (const std::string& tag : entityTags(header)) {
        // etag never starts with W/, so only the client's tag needs stripping. An empty element,
        // as in "a",,"b", is skipped.
        if (!tag.empty() && opaque(tag) == etag)
            return true;
    }
    return false;
}

bool Validators::notModifiedSince(const std::string& header) const
{
    const auto since = HttpDates::Parse(withoutBlanks(header));
    return since && modifiedSeconds <= static_cast<long long>(*since);
}

bool Validators::rangeStillValid(const std::string& header) const
{
    const std::string value = withoutBlanks(header);
    if (value.empty())
        return false;
    // The first characters tell a tag from a date. W/"x" takes the tag path and fails there, since
    // etag begins with a quote.
    if (value.front() == '"' || value.compare(0, 2, "W/") == 0)
        return value == etag;
    const auto date = HttpDates::Parse(value);
    return date && static_cast<long long>(*date) == modifiedSeconds;
}
