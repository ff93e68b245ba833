#include "download/manifest.h"

#include "base/platform.h"
#include "download/digest.h"
#include "download/sqlvalue.h"
#include "library/gamepaths.h"

#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>

namespace Manifest {

namespace {

QString serverUrl(const QString& base, const QString& path)
{
    return base + QLatin1Char('/') + path;
}

QSet<QString> readEditable(QSqlDatabase& db)
{
    QSet<QString> editable;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT filepath FROM editable WHERE platform=%1")
                        .arg(int(CurrentPlatform()))))
        return editable;
    while (query.next())
        editable.insert(query.value(0).toString());
    return editable;
}

QList<DownloadItem> readFiles(QSqlDatabase& db, const GameInfo& game, const QString& base,
                              const QSet<QString>& editable, bool withSha256)
{
    QList<DownloadItem> items;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    const QString columns = withSha256 ? QStringLiteral("filepath,crc,size,sha256")
                                       : QStringLiteral("filepath,crc,size");
    if (!query.exec(QStringLiteral("SELECT %1 FROM files WHERE platform=%2")
                        .arg(columns)
                        .arg(int(CurrentPlatform()))))
        return items;
    while (query.next()) {
        const QString filepath = query.value(0).toString();
        if (filepath.isEmpty() || !GamePaths::IsSafeRelativePath(filepath))
            continue;
        DownloadItem item;
        item.path = GamePaths::GameFileServerPath(game, filepath);
        item.url = serverUrl(base, item.path);
        item.localPath = GamePaths::GameFileLocalPath(game, filepath);
        item.crc = query.value(1).toString();
        item.size = ReadUnsigned(query.value(2));
        item.editable = editable.contains(filepath);
        if (withSha256) {
            item.sha256 = query.value(3).toString();
            if (item.sha256.isEmpty())
                item.sha256 = MissingSha256;
        }
        items.append(item);
    }
    query.finish();
    return items;
}

} // namespace

DownloadItem ManifestItem(const GameInfo& game, const QString& base, const QString& pinnedSha256)
{
    DownloadItem item;
    item.path = GamePaths::ManifestServerPath(game);
    item.url = serverUrl(base, item.path);
    item.localPath = GamePaths::ManifestPath(game);
    item.sha256 = pinnedSha256;
    return item;
}

QString PinnedSha256(const GameInfo& game)
{
    QString pin;
    QSqlDatabase db = QSqlDatabase::database(QStringLiteral("GAME_LIBRARY"), true);
    if (db.isOpen()) {
        QSqlQuery query(db);
        query.setForwardOnly(true);
        query.prepare(QStringLiteral("SELECT patch_sha256 FROM games WHERE uuid=? LIMIT 1"));
        query.addBindValue(game.uuid);
        if (query.exec() && query.next())
            pin = query.value(0).toString();
    }
    return pin.isEmpty() ? MissingSha256 : pin;
}

bool MatchesPin(const QString& path, const QString& pinnedSha256)
{
    return FileDigest(path, Digest::Algorithm::Sha256) == pinnedSha256;
}

QList<DownloadItem> ReadGameFiles(const GameInfo& game, const QString& base, DownloadMode mode,
                                  const QString& pinnedSha256)
{
    const QString connection = QString::fromLatin1(ConnectionName);
    QList<DownloadItem> items;
    // A manifest the signed library does not name is not read at all: its
    // rows would decide which files are fetched and what they must hold.
    if (!pinnedSha256.isEmpty() && !MatchesPin(GamePaths::ManifestPath(game), pinnedSha256))
        return items;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(GamePaths::ManifestPath(game));
        // Read-only: a missing manifest must not be created as an empty
        // database, and reading never changes the stored copy.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            const QSet<QString> editable =
                mode == DownloadMode::Patch ? readEditable(db) : QSet<QString>();
            items = readFiles(db, game, base, editable, !pinnedSha256.isEmpty());
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(connection);
    return items;
}

} // namespace Manifest
