#include "download/downloadrun.h"

#include "base/bytesize.h"
#include "base/programlog.h"
#include "download/clientitems.h"
#include "download/manifest.h"
#include "download/runengine.h"
#include "library/gamepaths.h"

#include <QMap>
#include <QUrl>

DownloadRun::Settings DownloadRun::FromPortalSettings(const PortalSettings& portal)
{
    Settings s;
    const std::string& url = portal.strWebUrl;
    s.baseUrl = QUrl(QString::fromLocal8Bit(url.data(), qsizetype(url.size()))).toString();
    s.port = portal.nWebPort;
    s.connections = RunDefaults::BoundConnections(portal.nConnections);
    s.signedContent = portal.KeyConfigured();
    // The first server is url/port as the run has always used them.
    QStringList rejected;
    s.servers = Mirrors::FromSettings(portal, &rejected);
    for (const QString& entry : std::as_const(rejected))
        WriteLog(QStringLiteral("Mirror %1 is not used: not an http:// or https:// URL with a host")
                     .arg(entry)
                     .toLocal8Bit()
                     .toStdString());
    s.servers.first().base = s.baseUrl;
    return s;
}

QString DownloadRun::StageText(Stage stage)
{
    switch (stage) {
    case Stage::Client:
        return QStringLiteral("Gathering client download info...");
    case Stage::Manifest:
        return QStringLiteral("Gathering game download info...");
    case Stage::GameFiles:
        return QStringLiteral("Parsing game download info...");
    case Stage::Finished:
        break;
    }
    return QString();
}

QString DownloadRun::FetchedText(const QString& path, quint64 fetched, quint64 reused)
{
    const QString name = path.section(QLatin1Char('/'), -1);
    if (reused == 0)
        return QStringLiteral("%1: %2 fetched").arg(name, ByteSize::Text(fetched));
    return QStringLiteral("%1: %2 fetched, %3 reused")
        .arg(name, ByteSize::Text(fetched), ByteSize::Text(reused));
}

QString DownloadRun::Summary::text() const
{
    if (cancelled && failures.isEmpty())
        return QStringLiteral("Cancelled; what arrived is kept for the next run.");
    if (failures.isEmpty() && bytesReused > 0)
        return QStringLiteral("All files are in place: %1 verified, %2 downloaded (%3 fetched, "
                              "%4 reused).")
            .arg(verified)
            .arg(stored)
            .arg(ByteSize::Text(bytesFetched), ByteSize::Text(bytesReused));
    if (failures.isEmpty())
        return QStringLiteral("All files are in place: %1 verified, %2 downloaded.")
            .arg(verified)
            .arg(stored);
    // Counted by reason, in the order the outcomes are listed.
    QMap<int, int> counts;
    for (const Failure& failure : failures)
        ++counts[int(failure.outcome)];
    QStringList parts;
    for (auto it = counts.begin(); it != counts.end(); ++it)
        parts
            << QStringLiteral("%1 %2").arg(it.value()).arg(Outcomes::Words(ItemOutcome(it.key())));
    const qsizetype n = failures.size();
    return QStringLiteral("%1 %2 not stored: %3.")
        .arg(n)
        .arg(n == 1 ? QStringLiteral("file was") : QStringLiteral("files were"))
        .arg(parts.join(QStringLiteral(", ")));
}

QStringList DownloadRun::Summary::failureLines() const
{
    QStringList lines;
    for (const Failure& failure : failures)
        lines << QStringLiteral("%1: %2").arg(failure.path, failure.reason);
    return lines;
}

DownloadRun::DownloadRun(const GameInfo& gameInfo, DownloadMode runMode,
                         const Settings& runSettings, QObject* parent)
    : QObject(parent), game(gameInfo), mode(runMode), settings(runSettings),
      cancelFlag(std::make_shared<std::atomic_bool>(false))
{
    // A game whose folder names would leave the working directory is never
    // written (the list builder does not create such tiles either).
    if (!GamePaths::IsUsable(game))
        settings.serverKnown = false;
}

DownloadRun::~DownloadRun()
{
    endWorker();
}

void DownloadRun::start()
{
    if (engine || done)
        return;
    if (mode == DownloadMode::None) {
        // A stopped run has nothing to do but end.
        done = true;
        result.cancelled = true;
        emit finished();
        return;
    }
    const bool client = HasClientStage(mode);
    QList<DownloadItem> clientItems;
    if (client && GamePaths::IsUsable(game))
        clientItems = ClientItems::ReadClientItems(game, settings.baseUrl, settings.signedContent);
    // The manifest is fetched as the object the library names, signed or
    // not; with a key a library without one matches no manifest.
    settings.manifestPin = Manifest::PinnedSha256(game);
    if (!settings.signedContent && settings.manifestPin == MissingSha256)
        settings.manifestPin.clear();

    worker = Async::StartThread(QStringLiteral("download run"));
    engine = new RunEngine(game, mode, settings, clientItems, client, cancelFlag);
    engine->moveToThread(worker.get());
    connect(worker.get(), &QThread::finished, engine, &QObject::deleteLater);
    connect(engine, &RunEngine::stageStarted, this, &DownloadRun::stageStarted);
    connect(engine, &RunEngine::itemStarted, this, &DownloadRun::itemStarted);
    connect(engine, &RunEngine::itemProgress, this, &DownloadRun::itemProgress);
    connect(engine, &RunEngine::networkError, this, &DownloadRun::networkError);
    connect(engine, &RunEngine::itemDone, this, &DownloadRun::onItemDone);
    connect(engine, &RunEngine::bytesProgress, this, &DownloadRun::bytesProgress);
    connect(engine, &RunEngine::itemFetched, this,
            [this](int id, const QString& path, quint64 fetched, quint64 reused) {
                result.bytesFetched += fetched;
                result.bytesReused += reused;
                emit itemFetched(id, path, fetched, reused);
            });
    connect(engine, &RunEngine::finished, this, &DownloadRun::onFinished);
    QMetaObject::invokeMethod(engine, &RunEngine::begin, Qt::QueuedConnection);
}

void DownloadRun::cancel()
{
    if (done)
        return;
    // Seen at once by hashing and transfers; the engine then ends its
    // transfers and passes on to the end.
    cancelFlag->store(true);
    result.cancelled = true;
    if (engine)
        QMetaObject::invokeMethod(engine, &RunEngine::stop, Qt::QueuedConnection);
}

void DownloadRun::onItemDone(int id, const QString& path, ItemOutcome outcome,
                             const QString& reason)
{
    if (outcome == ItemOutcome::Verified)
        ++result.verified;
    else if (outcome == ItemOutcome::Stored)
        ++result.stored;
    else if (outcome != ItemOutcome::Cancelled)
        result.failures.append({path, outcome, reason});
    emit itemDone(id, path, outcome, reason);
}

void DownloadRun::onFinished()
{
    if (done)
        return;
    done = true;
    endWorker();
    // The log says which files a run left out and why, for runs nobody
    // watched as much as for the dialog's.
    for (const QString& line : result.failureLines())
        WriteLog(("Not stored: " + line).toLocal8Bit().toStdString());
    emit finished();
}

void DownloadRun::endWorker()
{
    cancelFlag->store(true);
    if (engine) {
        // Signals still queued from the engine are of no interest now.
        // The engine is deleted in its own thread as that thread ends.
        engine->disconnect(this);
        engine = nullptr;
    }
    worker.reset();
}
