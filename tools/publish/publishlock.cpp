/*
 * Locks the output folder itself with flock, creating it when missing, and then checks that its
 * path still leads to the folder that was locked. The descriptor is stored only on success and
 * closed by the destructor, which ends the lock.
 */
#include "publishlock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

PublishLock::~PublishLock()
{
    if (fd >= 0)
        ::close(fd);
}

PublishLock::Result PublishLock::take(const QString& output, QString* error)
{
    // A folder locked and then removed and made again by another run is
    // no lock on the folder of that name: the lock counts only when the
    // name still leads to the locked folder. A few rounds settle it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!QFileInfo::exists(output)) {
            if (!QDir().mkpath(output)) {
                *error = QStringLiteral("%1: cannot create the folder").arg(output);
                return Result::Failed;
            }
            // Stays true through later rounds, even if the folder made here was replaced since.
            made = true;
        }
        const int opened =
            ::open(QFile::encodeName(output).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (opened < 0) {
            *error = QStringLiteral("%1: cannot be locked: %2").arg(output, systemError(errno));
            return Result::Failed;
        }
        // LOCK_NB returns EWOULDBLOCK at once instead of waiting for the other holder.
        if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
            // Saved first, as close() may change errno.
            const int code = errno;
            ::close(opened);
            if (code == EWOULDBLOCK) {
                *error = QStringLiteral("%1: another kel_publish is updating it; nothing was "
                                        "published, run kel_publish again when it has finished")
                             .arg(output);
                return Result::Busy;
            }
            *error = QStringLiteral("%1: cannot be locked: %2").arg(output, systemError(code));
            return Result::Failed;
        }
        struct stat held, named;
        // Device and inode together identify a folder. If inode 10 was opened and another run then
        // remade the folder as inode 11, the lock is on 10 but the name gives 11, so this round is
        // dropped and the next one tries 11.
        if (::fstat(opened, &held) == 0 &&
            ::stat(QFile::encodeName(output).constData(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            fd = opened;
            return Result::Taken;
        }
        ::close(opened);
    }
    *error = QStringLiteral("%1: cannot be locked: it keeps being replaced").arg(output);
    return Result::Failed;
}
