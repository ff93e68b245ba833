#pragma once

#include <QtGlobal>

#include <functional>

// Shares a range of one file's blocks with another file on a file system
// that copies on write (XFS with reflink, btrfs): no byte is read or
// written, and the two files keep the blocks in common until either is
// changed. Only Linux has it; elsewhere every clone is refused and the
// caller copies the bytes as it would anyway.
namespace CloneRange {

enum class Result
{
    Cloned,
    Refused, // the file system cannot (not copy-on-write, another file
             // system, offsets or length not whole blocks): copy instead
    Failed,  // it could but did not (no space, an I/O error): see error
};

struct Outcome
{
    Result result = Result::Refused;
    int error = 0; // errno when not cloned
};

// The block size of the file system fd is on: offsets and lengths of a
// clone must be multiples of it. 0 where cloning is not available.
quint64 Granule(int fd);

// Clones length bytes of the file open as from, at fromOffset, into the
// file open as to, at toOffset (which may be at or past its end; the file
// then grows).
Outcome Clone(int from, quint64 fromOffset, int to, quint64 toOffset, quint64 length);

// Replaces Clone until called with an empty function: tests show with it
// what the callers do when a file system clones or refuses.
using Function =
    std::function<Outcome(int from, quint64 fromOffset, int to, quint64 toOffset, quint64 length)>;
void SetForTesting(Function clone);

} // namespace CloneRange
