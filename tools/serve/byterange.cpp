/*
 * Parses a Range header's value against a file size and formats the matching Content-Range value.
 * The result starts as Whole, so each early return on a value that cannot be used means sending
 * the whole file. Only a well-formed single range changes that, to Part or, when it covers no
 * byte, to Unsatisfiable.
 */
#include "byterange.h"

#include <cctype>

namespace {

std::string trimmed(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    return text.substr(begin, end - begin);
}

// Decimal digits only, and nothing that would overflow.
bool readNumber(const std::string& text, std::uint64_t& value)
{
    // 19 digits always fit, as 9999999999999999999 is below 2^64; a longer number is refused even
    // if it only has leading zeros.
    if (text.empty() || text.size() > 19)
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + std::uint64_t(c - '0');
    }
    return true;
}

bool unitIsBytes(const std::string& unit)
{
    static const char bytes[] = "bytes";
    if (unit.size() != sizeof bytes - 1)
        return false;
    for (size_t i = 0; i < unit.size(); ++i) {
        // tolower() is undefined for negative values, which a plain char above 127 can be, hence
        // the cast.
        if (std::tolower(static_cast<unsigned char>(unit[i])) != bytes[i])
            return false;
    }
    return true;
}

} // namespace

ByteRange ByteRange::Of(const std::string& header, std::uint64_t size)
{
    ByteRange range;
    const size_t equals = header.find('=');
    if (equals == std::string::npos || !unitIsBytes(trimmed(header.substr(0, equals))))
        return range;
    const std::string set = trimmed(header.substr(equals + 1));
    // Several ranges: the whole file.
    if (set.find(',') != std::string::npos)
        return range;
    const size_t dash = set.find('-');
    if (dash == std::string::npos)
        return range;
    const std::string from = set.substr(0, dash);
    const std::string to = set.substr(dash + 1);

    std::uint64_t first = 0;
    std::uint64_t last = 0;
    // With a size of 1000, "-200" gives 800 to 999, and "-5000" gives the whole of 0 to 999. A
    // lone "-" has no number and is ignored.
    if (from.empty()) {
        // The last `to` bytes.
        if (!readNumber(to, last))
            return range;
        if (last == 0 || size == 0) {
            range.kind = Kind::Unsatisfiable;
            return range;
        }
        range.kind = Kind::Part;
        range.first = last >= size ? 0 : size - last;
        range.last = size - 1;
        return range;
    }
    if (!readNumber(from, first))
        return range;
    // "500-" has no end: the largest value stands in for it and is cut to the last byte below.
    if (to.empty()) {
        last = UINT64_MAX;
    } else if (!readNumber(to, last) || last < first) {
        return range;
    }
    // An empty file always ends here, so size - 1 below cannot wrap around.
    if (first >= size) {
        range.kind = Kind::Unsatisfiable;
        return range;
    }
    range.kind = Kind::Part;
    range.first = first;
    // With a size of 1000, "900-5000" becomes 900 to 999.
    range.last = last < size - 1 ? last : size - 1;
    return range;
}

std::string ByteRange::contentRange(std::uint64_t size) const
{
    if (kind == Kind::Part)
        return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
               std::to_string(size);
    return "bytes */" + std::to_string(size);
}
