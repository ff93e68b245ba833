#include "actions/updatesize.h"

#include "base/platform.h"
#include "base/sqlitehandle.h"
#include "download/fetch.h"
#include "download/manifest.h"
#include "download/memorysink.h"
#include "library/gamepaths.h"
#include "library/requestrules.h"

#include <QEventLoop>
#include <QHash>
#include <QNetworkAccessManager>
#include <QSqlQuery>
#include <QTemporaryFile>

namespace UpdateSize {

namespace {

struct Row
{
    QString digest; // the SHA-256 where the manifest has one, else the MD5
    qint64 size = 0;
};

bool ReadRows(const QString& path, QHash<QString, Row>* rows)
{
    if (!Manifest::CheckFile(path, nullptr))
        return false;
    SqliteHandle manifest(path, QStringLiteral("update size"));
    if (!manifest.isOpen())
        return false;
    bool sha256 = false;
    {
        QSqlQuery info(manifest.database());
        if (info.exec(QStringLiteral("PRAGMA table_info(files)")))
            while (info.next())
                sha256 = sha256 || info.value(1).toString() == QLatin1String("sha256");
    }
    QSqlQuery query(manifest.database());
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT filepath,size,%1 FROM files WHERE platform=?")
                      .arg(sha256 ? QStringLiteral("sha256") : QStringLiteral("crc")));
    query.addBindValue(int(CurrentPlatform()));
    if (!query.exec())
        return false;
    while (query.next())
        rows->insert(query.value(0).toString(), {query.value(2).toString().trimmed().toLower(),
                                                 std::max<qint64>(0, query.value(1).toLongLong())});
    return manifest.succeeded(query);
}

// The manifest pinned by sha256, asked at path of server by the run's one
// fetch (its stall rule, floor rate and tries), held in memory up to
// kMaxManifestBytes and taken only when its SHA-256 is the pin. Empty when
// it could not be had there.
QByteArray FetchPinned(const Mirrors::Server& server, const QString& path, const QString& sha256,
                       const RunDefaults::RetryPolicy& retry)
{
    QNetworkAccessManager manager;
    DownloadItem item;
    item.serverPath = path;
    item.path = path;
    item.url = RequestRules::JoinUrl(server.base, path);
    ::Fetch::Options options;
    options.port = server.port;
    options.retry = retry;
    options.limit = quint64(kMaxManifestBytes);
    MemorySink sink(sha256, kMaxManifestBytes);
    ::Fetch fetch(&manager, item, options, &sink, nullptr);
    QEventLoop loop;
    bool stored = false;
    QObject::connect(&fetch, &::Fetch::done, &loop, [&](ItemOutcome outcome, const QString&) {
        stored = outcome == ItemOutcome::Stored;
        loop.quit();
    });
    fetch.start();
    if (!fetch.isFinished())
        loop.exec();
    return stored ? sink.body() : QByteArray();
}

} // namespace

qint64 Changed(const QString& older, const QString& newer)
{
    QHash<QString, Row> before;
    QHash<QString, Row> after;
    if (!ReadRows(older, &before) || !ReadRows(newer, &after))
        return -1;
    qint64 bytes = 0;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const auto old = before.constFind(it.key());
        if (old == before.cend() || old->digest != it->digest)
            bytes += it->size;
    }
    return bytes;
}

qint64 Measure(const GameInfo& game, const DownloadRun::Settings& settings)
{
    if (!game.installed || game.manifestPin.isEmpty() || !GamePaths::IsUsable(game))
        return -1;
    const QString stored = GamePaths::ManifestPath(game);
    QList<Mirrors::Server> servers = settings.servers;
    if (servers.isEmpty())
        servers.append({settings.baseUrl, settings.port});
    // As a run asks for it: the object the pin names first (what a
    // caching edge keeps), then the manifest by its name (older trees).
    const QStringList paths{GamePaths::ObjectServerPath(game.manifestPin),
                            GamePaths::ManifestServerPath(game)};
    for (const Mirrors::Server& server : std::as_const(servers)) {
        if (server.base.isEmpty())
            continue;
        for (const QString& path : paths) {
            // A server that has not the pinned manifest (a mirror not
            // synced yet) is left for the next.
            const QByteArray manifest = FetchPinned(server, path, game.manifestPin, settings.retry);
            if (manifest.isEmpty())
                continue;
            QTemporaryFile file;
            if (!file.open() || file.write(manifest) != manifest.size() || !file.flush())
                return -1;
            file.close();
            return Changed(stored, file.fileName());
        }
    }
    return -1;
}

} // namespace UpdateSize
