#include "library/gamesizes.h"

#include "base/diskspace.h"
#include "base/platform.h"
#include "base/sqlitehandle.h"
#include "library/gamelibrary.h"
#include "library/gamepaths.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSqlQuery>

#include <algorithm>

namespace GameSizes {

namespace {

// A byte count as SQLite holds it: a whole number from 0 to kMaxBytes.
// Text, fractions, NULL, negative numbers and sizes no disk holds are no
// size.
bool readBytes(const QVariant& value, qint64* bytes)
{
    if (value.isNull())
        return false;
    const int type = value.typeId();
    if (type != QMetaType::LongLong && type != QMetaType::Int && type != QMetaType::ULongLong)
        return false;
    if (type == QMetaType::ULongLong && value.toULongLong() > quint64(kMaxBytes))
        return false;
    const qint64 read = value.toLongLong();
    if (read < 0 || read > kMaxBytes)
        return false;
    *bytes = read;
    return true;
}

// Sizes of a game's parts add up to no more than kMaxBytes: the sum of
// sizes that each pass stays a size that can be compared with a disk's.
qint64 addBytes(qint64 a, qint64 b)
{
    return b > kMaxBytes - a ? kMaxBytes : a + b;
}

} // namespace

QHash<QString, qint64> Read(const QString& libraryPath)
{
    if (!QFileInfo::exists(libraryPath))
        return {};
    SqliteHandle library(libraryPath, QString::fromLatin1(GameLibrary::LibraryConnection));
    return Read(library);
}

QHash<QString, qint64> Read(SqliteHandle& library)
{
    QHash<QString, qint64> sizes;
    if (!library.hasTable(QStringLiteral("game_sizes")) ||
        !library.hasTable(QStringLiteral("games")))
        return sizes;

    const int platform = int(CurrentPlatform());
    QSqlQuery rows(library.database());
    rows.setForwardOnly(true);
    rows.prepare(
        QStringLiteral("SELECT uuid,bytes FROM game_sizes WHERE platform=? ORDER BY rowid"));
    rows.addBindValue(platform);
    QHash<QString, qint64> gameBytes;
    if (rows.exec()) {
        while (rows.next()) {
            qint64 bytes = 0;
            // A later row for the same game replaces an earlier one, as
            // the games table's rows do.
            if (readBytes(rows.value(1), &bytes))
                gameBytes.insert(rows.value(0).toString(), bytes);
            else
                gameBytes.remove(rows.value(0).toString());
        }
    }
    if (!library.succeeded(rows)) {
        library.report(QStringLiteral("Failed to read game sizes"));
        return sizes;
    }
    rows.finish();

    // Each client build's size, summed once over its rows.
    QHash<QString, qint64> clientBytes;
    if (library.hasTable(QStringLiteral("clients"))) {
        QSqlQuery clients(library.database());
        clients.setForwardOnly(true);
        if (clients.exec(QStringLiteral("SELECT name,size FROM clients"))) {
            while (clients.next()) {
                qint64 bytes = 0;
                if (readBytes(clients.value(1), &bytes)) {
                    qint64& sum = clientBytes[clients.value(0).toString()];
                    sum = addBytes(sum, bytes);
                }
            }
        }
        if (!library.succeeded(clients))
            clientBytes.clear();
    }

    QSqlQuery games(library.database());
    games.setForwardOnly(true);
    if (games.exec(QStringLiteral("SELECT uuid,kel_major_version,kel_minor_version FROM games"))) {
        while (games.next()) {
            const QString uuid = games.value(0).toString();
            const auto found = gameBytes.constFind(uuid);
            if (found == gameBytes.constEnd())
                continue;
            const QString client = GamePaths::ClientName(platform, games.value(1).toULongLong(),
                                                         games.value(2).toULongLong());
            sizes.insert(uuid, addBytes(*found, clientBytes.value(client)));
        }
    }
    if (!library.succeeded(games)) {
        library.report(QStringLiteral("Failed to read game sizes"));
        sizes.clear();
    }
    return sizes;
}

OnDisk FolderBytes(const QString& folder, int maxEntries)
{
    OnDisk result;
    const QFileInfo root(folder);
    if (!root.exists())
        return result;
    // The player may have moved the game and linked it back: measure where
    // it lies. Below it, links are not followed.
    const QString start = root.isSymLink() ? root.canonicalFilePath() : root.absoluteFilePath();
    if (start.isEmpty())
        return result;
    QDirIterator it(start, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    int walked = 0;
    while (it.hasNext()) {
        if (++walked > maxEntries) {
            result.complete = false;
            break;
        }
        it.next();
        const QFileInfo entry = it.fileInfo();
        if (entry.isFile() && !entry.isSymLink())
            result.bytes += entry.size();
    }
    return result;
}

bool Fits(qint64 need, qint64 free, qint64* missing)
{
    const qint64 lacking = (need < 0 || free < 0 || need <= free) ? 0 : need - free;
    if (missing)
        *missing = lacking;
    return lacking == 0;
}

QString TargetFolder(const GameInfo& game)
{
    const QFileInfo root(GamePaths::RootFolder(game));
    return root.exists() ? root.canonicalFilePath() : QDir::current().absolutePath();
}

Room RoomFor(const GameInfo& game, qint64 onDisk, qint64 ahead)
{
    Room room;
    room.folder = TargetFolder(game);
    room.free = DiskSpace::FreeBytesFor(room.folder);
    room.need = game.downloadBytes;
    room.ahead = std::clamp<qint64>(ahead, 0, kMaxBytes);
    if (room.need > 0 && QFileInfo::exists(GamePaths::RootFolder(game)))
        room.need = std::max<qint64>(0, room.need - std::max<qint64>(0, onDisk));
    // An unknown size of its own refuses nothing; the runs ahead still
    // take what they are known to need.
    Fits(addBytes(std::max<qint64>(0, room.need), room.ahead), room.free, &room.missing);
    return room;
}

qint64 StillNeeded(const GameInfo& game)
{
    if (game.downloadBytes <= 0)
        return 0;
    const qint64 held = FolderBytes(GamePaths::RootFolder(game)).bytes;
    return std::max<qint64>(0, game.downloadBytes - held);
}

} // namespace GameSizes
