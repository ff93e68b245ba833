#include "base/clonerange.h"

#if defined(Q_OS_LINUX)
#include <cerrno>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif

namespace {

CloneRange::Function& Replacement()
{
    static CloneRange::Function replacement;
    return replacement;
}

} // namespace

namespace CloneRange {

quint64 Granule(int fd)
{
#if defined(Q_OS_LINUX)
    struct statfs info
    {
    };
    if (::fstatfs(fd, &info) != 0 || info.f_bsize <= 0)
        return 0;
    return quint64(info.f_bsize);
#else
    Q_UNUSED(fd);
    return 0;
#endif
}

Outcome Clone(int from, quint64 fromOffset, int to, quint64 toOffset, quint64 length)
{
    if (Replacement())
        return Replacement()(from, fromOffset, to, toOffset, length);
#if defined(Q_OS_LINUX)
    // A length of 0 would mean "to the end of the source".
    if (length == 0)
        return {Result::Cloned, 0};
    file_clone_range range{};
    range.src_fd = from;
    range.src_offset = fromOffset;
    range.src_length = length;
    range.dest_offset = toOffset;
    int rc;
    do
        rc = ::ioctl(to, FICLONERANGE, &range);
    while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return {Result::Cloned, 0};
    const int error = errno;
    switch (error) {
    case EOPNOTSUPP: // not a file system that shares blocks, or built without
    case EXDEV:      // the two files are on different file systems
    case EINVAL:     // offsets or length not whole blocks, or a special file
    case ENOTTY:
    case ENOSYS:
    case EPERM:   // an immutable or append-only target: a copy says why
    case ETXTBSY: // a swap file
    case EISDIR:
    case EBADF:
        return {Result::Refused, error};
    default:
        return {Result::Failed, error};
    }
#else
    Q_UNUSED(from);
    Q_UNUSED(fromOffset);
    Q_UNUSED(to);
    Q_UNUSED(toOffset);
    Q_UNUSED(length);
    return {Result::Refused, 0};
#endif
}

void SetForTesting(Function clone)
{
    Replacement() = std::move(clone);
}

} // namespace CloneRange
