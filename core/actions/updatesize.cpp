#include "actions/updatesize.h"

#include "base/platform.h"
#include "base/sqlitehandle.h"
#include "download/manifest.h"
#include "library/gamepaths.h"
#include "library/requestrules.h"

#include <QEventLoop>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSqlQuery>
#include <QTemporaryFile>
#include <QTimer>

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

// Fetches url into file; false on any failure, a silence of kSilenceMs
// or a body over kMaxManifestBytes.
bool Fetch(const QUrl& url, QFile& file)
{
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(RequestRules::MakeRequest(url));
    QEventLoop loop;
    QTimer silence;
    silence.setSingleShot(true);
    silence.setInterval(kSilenceMs);
    bool ok = true;
    QObject::connect(&silence, &QTimer::timeout, &loop, [&] {
        ok = false;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        silence.start();
        const QByteArray bytes = reply->readAll();
        if (file.size() + bytes.size() > kMaxManifestBytes || file.write(bytes) != bytes.size()) {
            ok = false;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    silence.start();
    if (!reply->isFinished())
        loop.exec();
    if (ok && RequestRules::Succeeded(reply)) {
        const QByteArray rest = reply->readAll();
        ok = file.size() + rest.size() <= kMaxManifestBytes && file.write(rest) == rest.size();
    } else {
        ok = false;
    }
    delete reply;
    return ok && file.flush();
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
            QTemporaryFile file;
            if (!file.open())
                return -1;
            // A server that has not the pinned manifest (a mirror not
            // synced yet) is left for the next.
            if (!Fetch(RequestRules::MakeUrl(server.base, path, server.port), file) ||
                !Manifest::MatchesPin(file.fileName(), game.manifestPin))
                continue;
            file.close();
            return Changed(stored, file.fileName());
        }
    }
    return -1;
}

} // namespace UpdateSize
