#include "base/atomicfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace AtomicFile {

namespace {

std::mutex watchLock;
std::function<void(Step, const QString&)> watching;
std::atomic<bool> watched{false};

void tell(Step step, const QString& path)
{
    if (!watched.load(std::memory_order_acquire))
        return;
    const std::lock_guard<std::mutex> hold(watchLock);
    if (watching)
        watching(step, path);
}

Outcome failed(Failure failure, int code = errno)
{
    return Outcome{failure, code};
}

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

QString folderOf(const QString& path)
{
    return QFileInfo(path).path();
}

// A file system that cannot sync a folder (some network and FUSE ones) says
// so with EINVAL; there is nothing more to be had there.
bool syncedOrUnsupported(int fd)
{
    return ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
}

Outcome syncFolder(const QString& folder)
{
    const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failed(Failure::CannotSyncFolder);
    const bool ok = syncedOrUnsupported(fd);
    const int code = errno;
    ::close(fd);
    if (!ok)
        return failed(Failure::CannotSyncFolder, code);
    tell(Step::Synced, folder);
    return Outcome();
}

} // namespace

QString Words(const Outcome& outcome)
{
    QString words;
    switch (outcome.failure) {
    case Failure::None:
        return QString();
    case Failure::CannotCreate:
        words = QStringLiteral("could not be created");
        break;
    case Failure::CannotWrite:
        words = QStringLiteral("could not be written");
        break;
    case Failure::CannotSync:
        words = QStringLiteral("could not be written to the disk");
        break;
    case Failure::CannotRename:
        words = QStringLiteral("could not be put in place of the old file");
        break;
    case Failure::CannotSyncFolder:
        words = QStringLiteral("is in place, but its folder could not be written to the disk");
        break;
    }
    if (outcome.systemError != 0)
        words += QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(outcome.systemError));
    return words;
}

Outcome Sync(const QString& path)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return failed(Failure::CannotSync);
    struct stat info;
    const bool folder = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
    const bool ok = folder ? syncedOrUnsupported(fd) : ::fsync(fd) == 0;
    const int code = errno;
    ::close(fd);
    if (!ok)
        return failed(folder ? Failure::CannotSyncFolder : Failure::CannotSync, code);
    tell(Step::Synced, path);
    return Outcome();
}

namespace {

// Everything written to the file system that holds path reaches the disk:
// file contents, new names and renames alike.
Outcome syncFileSystem(const QString& path)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failed(Failure::CannotSync);
    const bool ok = ::syncfs(fd) == 0;
    const int code = errno;
    ::close(fd);
    if (!ok)
        return failed(Failure::CannotSync, code);
    tell(Step::FileSystemSynced, path);
    return Outcome();
}

} // namespace

Outcome SyncTree(const QString& folder)
{
    // A tree normally lies on one file system; a folder below it may be the
    // root of another (a mount), which needs its own sync. Links are
    // neither followed nor opened: what a link names is not part of the
    // tree, and the link itself is an entry of its folder.
    struct stat top;
    if (::lstat(native(folder).constData(), &top) != 0)
        return failed(Failure::CannotSync);
    QList<QString> roots{folder};
    QList<dev_t> devices{top.st_dev};
    QDirIterator entries(folder, QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        struct stat info;
        if (::lstat(native(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            devices.contains(info.st_dev))
            continue;
        devices.append(info.st_dev);
        roots.append(path);
    }
    for (const QString& root : std::as_const(roots)) {
        const Outcome synced = syncFileSystem(root);
        if (!synced)
            return synced;
    }
    return Outcome();
}

Outcome Rename(const QString& from, const QString& to)
{
    if (::rename(native(from).constData(), native(to).constData()) != 0)
        return failed(Failure::CannotRename);
    tell(Step::Renamed, to);
    const QString toFolder = folderOf(to);
    const QString fromFolder = folderOf(from);
    Outcome synced = syncFolder(toFolder);
    if (synced &&
        QFileInfo(fromFolder).absoluteFilePath() != QFileInfo(toFolder).absoluteFilePath())
        synced = syncFolder(fromFolder);
    return synced;
}

Outcome Place(const QString& temporary, const QString& path)
{
    if (::rename(native(temporary).constData(), native(path).constData()) != 0)
        return failed(Failure::CannotRename);
    tell(Step::Renamed, path);
    return Outcome();
}

Outcome Replace(const QString& temporary, const QString& path)
{
    const Outcome synced = Sync(temporary);
    if (!synced)
        return synced;
    return Rename(temporary, path);
}

Outcome Commit(QFile& file, const QString& temporary, const QString& path)
{
    if (!file.flush())
        return failed(Failure::CannotWrite);
    if (::fsync(file.handle()) != 0) {
        const int code = errno;
        file.close();
        return failed(Failure::CannotSync, code);
    }
    tell(Step::Synced, temporary);
    file.close();
    return Rename(temporary, path);
}

namespace {

// A save cut short by a kill or a crash leaves its file beside the target
// (the name holds the writer's process id). The next save of the same
// target clears those whose writer is gone; a live writer's (another
// launcher's) is its own.
void removeLeftovers(const QString& path)
{
    const QFileInfo target(path);
    const QString prefix = target.fileName() + QStringLiteral(".kelsave-");
    const QStringList names =
        QDir(target.path()).entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden);
    for (const QString& name : names) {
        bool ok = false;
        const qint64 pid = name.mid(prefix.size()).section(QLatin1Char('-'), 0, 0).toLongLong(&ok);
        if (!ok || pid <= 0 || pid == QCoreApplication::applicationPid())
            continue;
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;
        ::unlink(native(target.path() + QLatin1Char('/') + name).constData());
    }
}

} // namespace

Outcome Write(const QString& path, const std::function<bool(QIODevice& file)>& fill)
{
    removeLeftovers(path);
    // A name of its own for each attempt: two writers of one file (two
    // launchers in one folder) never write into each other's bytes, and
    // the last rename wins whole.
    static std::atomic<unsigned> attempts{0};
    QString temporary;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        temporary = path + QStringLiteral(".kelsave-%1-%2")
                               .arg(QCoreApplication::applicationPid())
                               .arg(attempts.fetch_add(1));
        fd = ::open(native(temporary).constData(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return failed(Failure::CannotCreate);
    // The new content keeps the permissions of the file it replaces.
    struct stat old;
    if (::stat(native(path).constData(), &old) == 0 && S_ISREG(old.st_mode))
        ::fchmod(fd, old.st_mode & 07777);
    QFile file;
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        ::unlink(native(temporary).constData());
        return failed(Failure::CannotCreate, EBADF);
    }
    errno = 0;
    if (!fill(file) || !file.flush()) {
        // A short write on a full disk sets no errno of its own.
        const Outcome outcome = failed(Failure::CannotWrite, errno != 0 ? errno : ENOSPC);
        file.close();
        ::unlink(native(temporary).constData());
        return outcome;
    }
    const Outcome outcome = Commit(file, temporary, path);
    if (outcome.failure == Failure::CannotSync || outcome.failure == Failure::CannotRename ||
        outcome.failure == Failure::CannotWrite)
        ::unlink(native(temporary).constData());
    return outcome;
}

Outcome Write(const QString& path, QByteArrayView content)
{
    return Write(path, [content](QIODevice& file) {
        return file.write(content.data(), content.size()) == content.size();
    });
}

void Watch(std::function<void(Step, const QString& path)> watcher)
{
    const std::lock_guard<std::mutex> hold(watchLock);
    watched.store(bool(watcher), std::memory_order_release);
    watching = std::move(watcher);
}

} // namespace AtomicFile
