#include "actions/keptfiles.h"

#include "actions/removefolder.h"
#include "download/partialfiles.h"
#include "library/gamepaths.h"
#include "library/gamesizes.h"

#include <QDirIterator>
#include <QFileInfo>

namespace KeptFiles {

namespace {

// The partial files below the game's folder, links not entered.
qint64 PartialBytes(const GameInfo& game, bool* any = nullptr)
{
    qint64 bytes = 0;
    QDirIterator it(GamePaths::GameFolder(game), QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    int walked = 0;
    while (it.hasNext() && ++walked <= GameSizes::kMaxWalkedEntries) {
        it.next();
        const QFileInfo entry = it.fileInfo();
        if (PartialFiles::IsPartialName(entry.fileName())) {
            bytes += entry.size();
            if (any)
                *any = true;
        }
    }
    return bytes;
}

} // namespace

qint64 Bytes(const GameInfo& game)
{
    if (!GamePaths::IsUsable(game))
        return 0;
    if (!game.installed)
        return GameSizes::FolderBytes(GamePaths::RootFolder(game)).bytes;
    return PartialBytes(game);
}

bool Remove(const GameInfo& game)
{
    if (!GamePaths::IsUsable(game))
        return false;
    if (!game.installed)
        return RemoveGameRoot(game);
    // The owner of partial files removes them: with no file wanted, every
    // one of them goes.
    PartialFiles(game).dropStale({});
    bool left = false;
    PartialBytes(game, &left);
    return !left;
}

} // namespace KeptFiles
