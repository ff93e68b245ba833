#include "directwrite.h"

#include <QtGlobal>

#include <cerrno>
#include <cstdint>
#include <cstring>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#endif
#include <unistd.h>

DirectWrite::DirectWrite(int file, bool tryBypass) : fd(file)
{
#ifdef Q_OS_LINUX
    if (tryBypass) {
        const int flags = ::fcntl(fd, F_GETFL);
        bypass = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
    }
#else
    Q_UNUSED(tryBypass)
#endif
}

void DirectWrite::stopBypass()
{
#ifdef Q_OS_LINUX
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_DIRECT);
#endif
    bypass = false;
}

bool DirectWrite::write(QByteArrayView piece, QString* reason)
{
    const char* data = piece.data();
    qsizetype size = piece.size();
    if (bypass) {
        const bool aligned =
            written % kAlign == 0 && reinterpret_cast<std::uintptr_t>(data) % kAlign == 0;
        const qsizetype whole = aligned ? size - size % kAlign : 0;
        if (whole > 0) {
            // A refusal (EINVAL where this file system takes no direct
            // writes of this shape after all, EOPNOTSUPP on some) wrote
            // nothing: the same bytes go through the page cache below,
            // where a real failure (a full disk) is reported as usual.
            const ssize_t put = ::write(fd, data, size_t(whole));
            if (put > 0) {
                written += put;
                data += put;
                size -= put;
            }
        }
        if (size > 0)
            stopBypass();
    }
    return writeAll(data, size, reason);
}

bool DirectWrite::writeAll(const char* data, qsizetype size, QString* reason)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size_t(size));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            *reason = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        written += put;
        data += put;
        size -= put;
    }
    return true;
}
