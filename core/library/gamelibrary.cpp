#include "library/gamelibrary.h"

#include "base/sqlitehandle.h"
#include "library/gamepaths.h"
#include "library/librarystore.h"

#include <QFileInfo>
#include <QSqlQuery>
#include <QVariant>

namespace GameLibrary {

namespace {

// The description column holds bytes in the server's 8-bit code page. Like
// the byte-array-to-text conversion it stands for, the text ends at the
// first NUL byte.
QString descriptionText(const QByteArray& bytes)
{
    return QString::fromLocal8Bit(bytes.constData(), qstrnlen(bytes.constData(), bytes.size()));
}

bool markerNamesGame(const QString& markerPath, const QString& uuid)
{
    SqliteHandle marker(markerPath, QString::fromLatin1(MarkerConnection));
    if (!marker.hasTable(QStringLiteral("settings"))) {
        marker.report(QStringLiteral("Failed to read game marker"));
        return false;
    }
    QSqlQuery query(marker.database());
    query.setForwardOnly(true);
    const bool found = query.exec(QStringLiteral("SELECT uuid FROM settings")) && query.next();
    if (!marker.succeeded(query)) {
        marker.report(QStringLiteral("Failed to read game marker"));
        return false;
    }
    return found && query.value(0).toString().compare(uuid, Qt::CaseInsensitive) == 0;
}

} // namespace

QMap<QString, GameInfo> ReadGames(const QString& libraryPath)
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
    return games;
}

bool IsInstalled(const GameInfo& game)
{
    const QFileInfo folder(GamePaths::GameFolder(game));
    if (!folder.isDir())
        return false;
    const QString markerPath = GamePaths::MarkerPath(game);
    if (!QFileInfo::exists(markerPath))
        return false;
    return markerNamesGame(markerPath, game.uuid);
}

QList<GameInfo> BuildGameList()
{
    const QMap<QString, GameInfo> games = ReadGames(QString::fromLatin1(LibraryStore::LibraryFile));
    QList<GameInfo> list;
    list.reserve(games.size());
    for (GameInfo game : games) {
        if (!GamePaths::IsUsable(game))
            continue;
        game.installed = IsInstalled(game);
        list.append(game);
    }
    return list;
}

} // namespace GameLibrary
