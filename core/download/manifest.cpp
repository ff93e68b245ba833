#include "download/manifest.h"

#include "base/platform.h"
#include "download/sqlvalue.h"
#include "library/gamepaths.h"

#include <QAtomicInt>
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
                              const QSet<QString>& editable)
{
    QList<DownloadItem> items;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT filepath,crc,size FROM files WHERE platform=%1")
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
        items.append(item);
    }
    query.finish();
    return items;
}

} // namespace

DownloadItem ManifestItem(const GameInfo& game, const QString& base)
{
    DownloadItem item;
    item.path = GamePaths::ManifestServerPath(game);
    item.url = serverUrl(base, item.path);
    item.localPath = GamePaths::ManifestPath(game);
    return item;
}

QList<DownloadItem> ReadGameFiles(const GameInfo& game, const QString& base, DownloadMode mode)
{
    const QString connection = QString::fromLatin1(ConnectionName);
    QList<DownloadItem> items;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(GamePaths::ManifestPath(game));
        // Read-only: a missing manifest must not be created as an empty
        // database, and reading never changes the stored copy.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            const QSet<QString> editable =
                mode == DownloadMode::Patch ? readEditable(db) : QSet<QString>();
            items = readFiles(db, game, base, editable);
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(connection);
    return items;
}

bool CheckFile(const QString& path, QString* reason)
{
    static QAtomicInt counter;
    const QString connection =
        QStringLiteral("patch.db check %1").arg(counter.fetchAndAddRelaxed(1));
    bool good = false;
    QString why;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!db.open()) {
            why = QStringLiteral("the manifest received is not a database");
        } else {
            QSqlQuery query(db);
            query.setForwardOnly(true);
            if (!query.exec(QStringLiteral(
                    "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='files'")) ||
                !query.next())
                why = QStringLiteral("the manifest received is not a database");
            else if (query.value(0).toInt() != 1)
                why = QStringLiteral("the manifest received has no list of files");
            else if (!query.exec(QStringLiteral("SELECT filepath,crc,size,platform FROM files "
                                                "LIMIT 1")))
                why = QStringLiteral("the manifest received cannot be read");
            else
                good = true;
            query.finish();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(connection);
    if (reason && !good)
        *reason = why;
    return good;
}

} // namespace Manifest
