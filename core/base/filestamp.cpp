/*
 * Fills a FileStamp from the system's stat data, for an open descriptor or a path. Both forms of
 * Of share FromStat, so their stamps can be compared with each other; a failed call, or a system
 * other than Linux, gives the default stamp, which is invalid and equals nothing.
 */
#include "base/filestamp.h"

#include <QFile>

#if defined(Q_OS_LINUX)
#include <sys/stat.h>
#include <time.h>
#endif

namespace {

#if defined(Q_OS_LINUX)
FileStamp FromStat(const struct stat& info)
{
    FileStamp stamp;
    stamp.valid = true;
    stamp.device = quint64(info.st_dev);
    stamp.inode = quint64(info.st_ino);
    stamp.size = quint64(info.st_size);
    // Seconds and nanoseconds become one count: 5 s and 20 ns give 5000000020.
    stamp.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.changedNs = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    struct timespec now
    {
    };
    ::clock_gettime(CLOCK_REALTIME, &now);
    stamp.takenNs = qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    return stamp;
}
#endif

} // namespace

FileStamp FileStamp::Of(int fd)
{
#if defined(Q_OS_LINUX)
    struct stat info
    {
    };
    if (fd < 0 || ::fstat(fd, &info) != 0)
        return {};
    return FromStat(info);
#else
    Q_UNUSED(fd);
    return {};
#endif
}

FileStamp FileStamp::Of(const QString& path)
{
#if defined(Q_OS_LINUX)
    struct stat info
    {
    };
    // stat follows a symbolic link, so the stamp is that of the file it leads to.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return FromStat(info);
#else
    Q_UNUSED(path);
    return {};
#endif
}
