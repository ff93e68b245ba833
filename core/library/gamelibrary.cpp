#include "library/gamelibrary.h"

#include "base/async.h"
#include "base/sqlitehandle.h"
#include "library/gamepaths.h"
#include "library/gamesizes.h"
#include "library/gameupdate.h"
#include "library/librarystore.h"

#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QHash>
#include <QSqlQuery>
#include <QVariant>

#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>

namespace GameLibrary {

namespace {

// The description column holds bytes in the server's 8-bit code page. Like
// the byte-array-to-text conversion it stands for, the text ends at the
// first NUL byte.
QString descriptionText(const QByteArray& bytes)
{
    return QString::fromLocal8Bit(bytes.constData(), qstrnlen(bytes.constData(), bytes.size()));
}

// The marker's first settings row names uuid, letter case ignored.
bool markerNamesGame(SqliteHandle& marker, const QString& uuid)
{
    if (!marker.hasTable(QStringLiteral("settings"))) {
        marker.report(QStringLiteral("Failed to read game marker"));
        return false;
    }
    QSqlQuery query(marker.database());
    query.setForwardOnly(true);
    const bool found = query.exec(QStringLiteral("SELECT uuid FROM settings")) && query.next();
    const QString named = found ? query.value(0).toString() : QString();
    if (!marker.succeeded(query)) {
        marker.report(QStringLiteral("Failed to read game marker"));
        return false;
    }
    return found && named.compare(uuid, Qt::CaseInsensitive) == 0;
}

// A marker is a few KiB; anything larger is read from the file itself.
constexpr qint64 kImageLimit = 1024 * 1024;

// Bytes 18 and 19 of an SQLite file: 1 for a rollback-journal file, 2 for
// one in write-ahead-log mode, whose newest pages may lie in a -wal file
// beside it that a copy of the main file alone would not see.
bool journalsInPlace(const QByteArray& image)
{
    return image.size() >= 100 && image.at(18) == 1 && image.at(19) == 1;
}

// Makes value share the memory of the same value in an earlier record.
template <typename T> void share(T& value, const T& earlier)
{
    if (value == earlier)
        value = earlier;
}

} // namespace

QMap<QString, GameInfo> ReadGames(const QString& libraryPath, const QList<GameInfo>& previous)
{
    QMap<QString, GameInfo> games;
    // A missing library is the first start without a server: nothing to say.
    if (!QFileInfo::exists(libraryPath))
        return games;
    SqliteHandle library(libraryPath, QString::fromLatin1(LibraryConnection));
    if (!library.hasTable(QStringLiteral("games"))) {
        library.report(QStringLiteral("Failed to read game library"));
        return games;
    }
    QHash<QString, const GameInfo*> earlier;
    earlier.reserve(previous.size());
    for (const GameInfo& game : previous)
        earlier.insert(game.uuid, &game);
    QSqlQuery query(library.database());
    query.setForwardOnly(true);
    if (query.exec(QStringLiteral("SELECT title,uuid,nickname,icon,description FROM games"))) {
        while (query.next()) {
            GameInfo game;
            game.title = query.value(0).toString();
            game.uuid = query.value(1).toString();
            game.nickname = query.value(2).toString();
            game.icon = query.value(3).toByteArray();
            game.description = descriptionText(query.value(4).toByteArray());
            // A rebuild reads every row again while the lists on screen
            // still hold the last reading: what did not change is kept
            // once, not twice.
            if (const GameInfo* before = earlier.value(game.uuid)) {
                game.uuid = before->uuid;
                share(game.title, before->title);
                share(game.nickname, before->nickname);
                share(game.icon, before->icon);
                share(game.description, before->description);
            }
            games.insert(game.uuid, game);
        }
    }
    // A damaged file still lists what can be read, but half a list from a
    // query that was stopped would hide games at random.
    if (!library.succeeded(query)) {
        library.report(QStringLiteral("Failed to read game library"));
        if (library.overLimit())
            games.clear();
    }
    // The sizes come through the same handle: one open of the file per
    // build. A library without them (older publishers) leaves every size
    // unknown.
    if (!games.isEmpty()) {
        const QHash<QString, qint64> sizes = GameSizes::Read(library);
        for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
            const auto game = games.find(it.key());
            if (game != games.end())
                game->downloadBytes = it.value();
        }
        const QHash<QString, QString> pins = GameUpdate::ReadPins(library);
        for (auto it = pins.cbegin(); it != pins.cend(); ++it) {
            const auto game = games.find(it.key());
            if (game != games.end())
                game->manifestPin = it.value();
        }
    }
    return games;
}

MarkerReader::MarkerReader()
    : memory(std::make_unique<SqliteHandle>(QString(), QString::fromLatin1(MarkerConnection),
                                            SqliteHandle::Mode::Image))
{
}

MarkerReader::~MarkerReader() = default;

bool MarkerReader::namesGame(const GameInfo& game)
{
    // A file there answers for the game folder too: it exists only when
    // the folder is a folder (or a link to one). Anything but a file (a
    // pipe would block the open until someone writes to it) is no marker.
    const QString markerPath = GamePaths::MarkerPath(game);
    const QFileInfo info(markerPath);
    if (!info.isFile())
        return false;
    QFile file(markerPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    if (size <= kImageLimit && memory->isOpen()) {
        const QByteArray image = file.read(kImageLimit + 1);
        file.close();
        if (image.size() == size && journalsInPlace(image) && memory->load(image, markerPath))
            return markerNamesGame(*memory, game.uuid);
    }
    file.close();
    SqliteHandle marker(markerPath, QString::fromLatin1(MarkerConnection));
    return markerNamesGame(marker, game.uuid);
}

bool IsInstalled(const GameInfo& game)
{
    MarkerReader reader;
    return reader.namesGame(game);
}

QList<GameInfo> BuildGameList(const QList<GameInfo>& previous)
{
    const QMap<QString, GameInfo> games =
        ReadGames(QString::fromLatin1(LibraryStore::LibraryFile), previous);
    QList<GameInfo> list;
    list.reserve(games.size());
    for (const GameInfo& game : games) {
        if (GamePaths::IsUsable(game))
            list.append(game);
    }
    MarkInstalled(list);
    return list;
}

void MarkInstalled(QList<GameInfo>& games)
{
    // Most of the time goes to the file system, one marker after another,
    // so the markers are spread over a few threads, each with a reader of
    // its own, taking the next batch of games as they finish one.
    GameInfo* const items = games.data();
    const qsizetype count = games.size();
    constexpr qsizetype kBatch = 64;
    std::atomic<qsizetype> next{0};
    auto work = [&] {
        MarkerReader reader;
        for (;;) {
            const qsizetype first = next.fetch_add(kBatch);
            if (first >= count)
                return;
            const qsizetype last = std::min(count, first + kBatch);
            for (qsizetype i = first; i < last; ++i) {
                items[i].installed = reader.namesGame(items[i]);
                items[i].updateAvailable = GameUpdate::Available(items[i]);
            }
        }
    };
    const int threads = int(std::clamp<qsizetype>(count / kBatch, 1, kMarkerThreads));
    // The helpers run on the launcher's own pool (Async::Pool); the work
    // waits for them here
    // (a helper the pool has not started yet is run by the waiting thread
    // itself), so nothing outlives the call.
    QList<QFuture<void>> helpers;
    helpers.reserve(threads - 1);
    for (int t = 1; t < threads; ++t)
        helpers.append(QtConcurrent::run(Async::Pool(), work));
    work();
    for (QFuture<void>& helper : helpers)
        helper.waitForFinished();
}

} // namespace GameLibrary
