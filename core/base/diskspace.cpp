#include "base/diskspace.h"

#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <cerrno>

#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif

namespace DiskSpace {

qint64 FreeBytesFor(const QString& path)
{
    QString folder = QFileInfo(path).absoluteFilePath();
    for (int depth = 0; depth < 4096 && !QFileInfo(folder).isDir(); ++depth) {
        const QString parent = QFileInfo(folder).path();
        if (parent == folder)
            break;
        folder = parent;
    }
    const QStorageInfo storage(folder);
    // bytesAvailable, not bytesFree: the reserved blocks are root's.
    return storage.isValid() && storage.isReady() ? storage.bytesAvailable() : -1;
}

bool IsFullDisk(int error)
{
#if defined(EDQUOT)
    if (error == EDQUOT)
        return true;
#endif
    return error == ENOSPC;
}

int ShortWriteError(QFile& file, QByteArrayView rest)
{
    // A full disk while the toolkit held bytes back is already known.
    if (file.error() == QFileDevice::ResourceError)
        return ENOSPC;
#if defined(Q_OS_UNIX)
    errno = 0;
    if (!file.flush()) {
        // The system's error of the flush, where the toolkit left it.
        const int flushError = errno;
        return file.error() == QFileDevice::ResourceError ? ENOSPC
                                                          : (flushError ? flushError : EIO);
    }
    if (rest.isEmpty() || file.handle() < 0)
        return EIO;
    errno = 0;
    const ssize_t written = ::write(file.handle(), rest.data(), size_t(rest.size()));
    if (written >= 0)
        return 0;
    return errno;
#else
    Q_UNUSED(rest);
    return EIO;
#endif
}

QString NotEnoughText(quint64 missingBytes)
{
    const quint64 mib = (missingBytes + (quint64(1) << 20) - 1) >> 20;
    return QStringLiteral("not enough space on the disk: %1 MiB more needed").arg(mib);
}

} // namespace DiskSpace
