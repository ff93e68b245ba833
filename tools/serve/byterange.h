#pragma once

#include <cstdint>
#include <string>

// What a Range header asks of a file of a given size (RFC 9110 §14.2).
// Only single ranges of bytes are served: a request for several ranges
// gets the whole file, which every client must accept and which no cache
// or object store in front of the tree mishandles.
struct ByteRange
{
    enum class Kind
    {
        Whole,         // no usable range: send the whole file (200)
        Part,          // send bytes first..last (206)
        Unsatisfiable, // no byte of the file is asked for (416)
    };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0; // inclusive, always below the size for Part

    // header is the Range field's value. A last byte past the end is
    // clamped to it; a suffix range ("-N") asks for the last N bytes. A
    // value that is not a byte range (another unit, bad syntax, first after
    // last) is ignored, as the RFC asks.
    static ByteRange Of(const std::string& header, std::uint64_t size);

    // "bytes first-last/size" for a Part, "bytes */size" for an
    // Unsatisfiable range.
    std::string contentRange(std::uint64_t size) const;
    std::uint64_t length() const { return last - first + 1; }
};
