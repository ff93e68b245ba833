#include "actions/gamelock.h"

#include "library/gamepaths.h"

#include <QFile>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QLockFile>
#endif

#if defined(Q_OS_UNIX)

struct GameLock::Held
{
    QByteArray path;
    int fd = -1;
};

namespace {

// Opens and locks path; -1 with *inUse set when another open file holds it.
int LockFile(const QByteArray& path, bool* inUse)
{
    *inUse = false;
    // The file is locked, then checked to still be the one under the name:
    // a holder that lets go removes the name first, and whoever locked the
    // old file meanwhile holds nothing and tries again.
    for (int tries = 0; tries < 8; ++tries) {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return -1;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            *inUse = errno == EWOULDBLOCK;
            ::close(fd);
            return -1;
        }
        struct stat opened;
        struct stat named;
        if (::fstat(fd, &opened) == 0 && ::stat(path.constData(), &named) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
    *inUse = true;
    return -1;
}

} // namespace

std::unique_ptr<GameLock> GameLock::Take(const GameInfo& game, Outcome* outcome)
{
    auto held = std::make_unique<Held>();
    held->path = QFile::encodeName(GamePaths::LockPath(game));
    bool inUse = false;
    held->fd = LockFile(held->path, &inUse);
    if (outcome)
        *outcome = held->fd >= 0 ? Outcome::Held : inUse ? Outcome::InUse : Outcome::Failed;
    if (held->fd < 0)
        return nullptr;
    return std::unique_ptr<GameLock>(new GameLock(std::move(held)));
}

GameLock::~GameLock()
{
    // The name goes while the lock is still held, so nobody can lock this
    // file and take it for the current one.
    ::unlink(held->path.constData());
    ::close(held->fd);
}

#else

// Elsewhere a lock file that names its process; one left by a process that
// is gone is taken over (never by age: a long download holds it for hours).
struct GameLock::Held
{
    explicit Held(const QString& path) : file(path) { file.setStaleLockTime(0); }
    QLockFile file;
};

std::unique_ptr<GameLock> GameLock::Take(const GameInfo& game, Outcome* outcome)
{
    auto held = std::make_unique<Held>(GamePaths::LockPath(game));
    const bool locked = held->file.tryLock(0);
    if (outcome)
        *outcome = locked                                             ? Outcome::Held
                   : held->file.error() == QLockFile::LockFailedError ? Outcome::InUse
                                                                      : Outcome::Failed;
    if (!locked)
        return nullptr;
    return std::unique_ptr<GameLock>(new GameLock(std::move(held)));
}

GameLock::~GameLock() = default;

#endif

GameLock::GameLock(std::unique_ptr<Held> lock) : held(std::move(lock)) {}

bool GameLock::IsHeld(const GameInfo& game)
{
    Outcome outcome = Outcome::Held;
    Take(game, &outcome);
    return outcome == Outcome::InUse;
}
