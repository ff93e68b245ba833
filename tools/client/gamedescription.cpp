/*
 * Turns a working directory into facts about a game, and those facts into display text.
 * DescribeGame takes the uuid from the folder's own name, keeps the subfolders whose marker
 * database names that uuid, and looks the title up one level higher; DescriptionText formats the
 * result. Both lookups go through queryFirst, which answers a failure with an empty text, so an
 * unreadable database shows as a missing fact and not as an error.
 */
#include "gamedescription.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>

namespace {

// Runs one query on a read-only SQLite file and returns the first column
// of the first row, or an empty text.
QString queryFirst(const QString& file, const QString& sql, const QString& value)
{
    if (!QFileInfo(file).isFile())
        return QString();
    const QString name = QStringLiteral("kel_client_") + file;
    QString result;
    {
        // The inner scope destroys the query and the handle before removeDatabase runs; Qt
        // requires that no handle or query on a connection is left when it is removed.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery query(db);
            query.prepare(sql);
            // A null value means the statement has no placeholder; an empty but non-null one is
            // still bound.
            if (!value.isNull())
                query.addBindValue(value);
            if (query.exec() && query.next())
                result = query.value(0).toString();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

} // namespace

GameDescription DescribeGame(const QString& folder)
{
    GameDescription game;
    const QDir dir(folder);
    game.folder = dir.absolutePath();
    game.uuid = dir.dirName();

    const QStringList subfolders = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& sub : subfolders) {
        const QString marker = dir.filePath(sub + QStringLiteral("/game.kel"));
        const QString uuid =
            queryFirst(marker, QStringLiteral("SELECT uuid FROM settings"), QString());
        if (!uuid.isEmpty() && uuid.compare(game.uuid, Qt::CaseInsensitive) == 0)
            game.nicknames << sub;
    }
    game.title = queryFirst(dir.absoluteFilePath(QStringLiteral("../library.db")),
                            QStringLiteral("SELECT title FROM games WHERE uuid = ?"), game.uuid);
    return game;
}

QString DescriptionText(const GameDescription& game)
{
    QStringList lines;
    const QString name = game.title.isEmpty() ? game.uuid : game.title;
    lines << QStringLiteral("K/E/L demo client running %1").arg(name);
    if (game.nicknames.isEmpty())
        lines << QStringLiteral("No game folder with a matching game.kel was found.");
    else
        lines << QStringLiteral("Game folder: %1").arg(game.nicknames.join(QStringLiteral(", ")));
    lines << QStringLiteral("Started from: %1").arg(game.folder);
    return lines.join(QLatin1Char('\n'));
}
