#include "library/gamelibrary.h"

#include "library/gamepaths.h"

#include <QFileInfo>
#include <QSqlDatabase>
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
    QSqlDatabase db =
        QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QString::fromLatin1(MarkerConnection));
    db.setDatabaseName(QFileInfo(markerPath).absoluteFilePath());
    if (!db.isValid() || !db.open())
        return false;
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT uuid FROM settings")) || !query.next())
        return false;
    return query.value(0).toString().compare(uuid, Qt::CaseInsensitive) == 0;
}

} // namespace

QMap<QString, GameInfo> ReadGames(const QString& connectionName)
{
    QMap<QString, GameInfo> games;
    QSqlDatabase db = QSqlDatabase::database(connectionName);
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT title,uuid,nickname,icon,description FROM games")))
        return games;
    while (query.next()) {
        GameInfo game;
        game.title = query.value(0).toString();
        game.uuid = query.value(1).toString();
        game.nickname = query.value(2).toString();
        game.icon = query.value(3).toByteArray();
        game.description = descriptionText(query.value(4).toByteArray());
        games.insert(game.uuid, game);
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
    // The query and the handle must be gone before the connection is
    // removed, or Qt keeps the connection in use.
    const bool installed = markerNamesGame(markerPath, game.uuid);
    {
        QSqlDatabase db = QSqlDatabase::database(QString::fromLatin1(MarkerConnection), false);
        if (db.isOpen())
            db.close();
    }
    QSqlDatabase::removeDatabase(QString::fromLatin1(MarkerConnection));
    return installed;
}

QList<GameInfo> BuildGameList(const QString& connectionName)
{
    const QMap<QString, GameInfo> games = ReadGames(connectionName);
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
