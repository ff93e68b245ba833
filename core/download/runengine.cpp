#include "download/runengine.h"

#include "base/programlog.h"
#include "download/fileverify.h"
#include "download/manifest.h"
#include "download/streamingfile.h"
#include "library/gamepaths.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <algorithm>

namespace {

// A manifest of a million rows is some 100 MB; more than this is not one.
constexpr quint64 kManifestLimit = quint64(256) << 20;
// A file whose manifest row gives no size still may not fill the disk.
constexpr quint64 kUnknownSizeLimit = quint64(64) << 30;

constexpr qint64 kBytesIntervalMs = 100;
// Connections the network layer opens to one host for one manager.
constexpr int kConnectionsPerManager = 6;

} // namespace

RunEngine::RunEngine(const GameInfo& gameInfo, DownloadMode runMode,
                     const DownloadRun::Settings& runSettings,
                     const QList<DownloadItem>& clientItems, bool withClientStage,
                     std::shared_ptr<std::atomic_bool> cancel)
    : game(gameInfo), mode(runMode), settings(runSettings), cancelFlag(std::move(cancel))
{
    pool.setMaxThreadCount(qMax(1, QThread::idealThreadCount()));
    for (const DownloadItem& item : clientItems)
        enqueue(item);
    if (!withClientStage)
        queue.clear();
}

RunEngine::~RunEngine()
{
    cancelFlag->store(true);
    for (const Active& a : std::as_const(active)) {
        delete a.transfer; // keeps what arrived for the next run
        delete a.chunked;
    }
    active.clear();
    pool.waitForDone();
    qDeleteAll(managers);
}

void RunEngine::enqueue(const DownloadItem& item)
{
    Entry entry;
    entry.id = nextId++;
    entry.item = item;
    queue.append(entry);
}

void RunEngine::begin()
{
    // Made here, so that they belong to this thread.
    const int connections = qBound(1, settings.connections, 16);
    for (int i = 0; i < (connections + kConnectionsPerManager - 1) / kConnectionsPerManager; ++i)
        managers.append(new QNetworkAccessManager(this));
    sinceBytes.start();
    if (mode == DownloadMode::Download || mode == DownloadMode::Repair)
        emit stageStarted(0);
    pump();
}

void RunEngine::stop()
{
    cancelFlag->store(true);
    queue.clear();
    // Each transfer reports Cancelled; the last one moves the run on.
    const QList<Active> running = active;
    for (const Active& a : running) {
        if (a.transfer)
            a.transfer->cancel();
        else
            a.chunked->cancel();
    }
    pump();
}

void RunEngine::pump()
{
    if (ended || pumping)
        return;
    pumping = true;
    if (cancelFlag->load())
        queue.clear();
    while (!queue.isEmpty()) {
        const Entry& head = queue.first();
        if (head.check == Check::Pending || head.check == Check::Running)
            break;
        if (head.check == Check::Good) {
            const Entry entry = queue.takeFirst();
            // A partial file of a file that is good is of no further use.
            if (!entry.item.crc.isEmpty() && !entry.item.editable)
                StreamingFile::RemovePartial(entry.item.localPath, &game);
            emit itemDone(entry.id, entry.item.path, ItemOutcome::Verified, QString());
            continue;
        }
        if (!settings.serverKnown) {
            const Entry entry = queue.takeFirst();
            if (stage == 1)
                manifestFailed = true;
            emit itemDone(entry.id, entry.item.path, ItemOutcome::NoServer,
                          QStringLiteral("no server address is known"));
            continue;
        }
        if (active.size() >= qBound(1, settings.connections, 16))
            break;
        startTransfer(queue.takeFirst());
    }
    verifyAhead();
    pumping = false;
    if (queue.isEmpty() && active.isEmpty())
        nextStage();
}

void RunEngine::verifyAhead()
{
    // Files are hashed ahead of the queue's head on every core; a few more
    // than there are threads keep the pool busy without hashing the whole
    // game before the first transfer starts.
    const int ahead = pool.maxThreadCount() * 2;
    int looked = 0;
    for (Entry& entry : queue) {
        if (checking >= ahead || looked >= ahead + settings.connections)
            break;
        ++looked;
        if (entry.check != Check::Pending)
            continue;
        entry.check = Check::Running;
        ++checking;
        const DownloadItem item = entry.item;
        const int id = entry.id;
        std::shared_ptr<std::atomic_bool> cancel = cancelFlag;
        // Only game files with an index and a digest to check the result
        // against are brought up to date chunk by chunk.
        const bool chunked = stage == 2 && !item.chunksSha256.isEmpty() &&
                             item.sha256 != MissingSha256 &&
                             !(item.sha256.isEmpty() && item.crc.isEmpty());
        pool.start([this, item, id, cancel, chunked] {
            LocalChunks local;
            const bool good = IsVerified(item, cancel.get(), chunked ? &local : nullptr);
            QMetaObject::invokeMethod(
                this, [this, id, good, local] { verified(id, good, local); }, Qt::QueuedConnection);
        });
    }
}

void RunEngine::verified(int id, bool good, const LocalChunks& local)
{
    --checking;
    for (Entry& entry : queue) {
        if (entry.id == id) {
            entry.check = good ? Check::Good : Check::Fetch;
            entry.local = local;
            break;
        }
    }
    pump();
}

int RunEngine::leastBusyManager() const
{
    QList<int> busy(managers.size(), 0);
    for (const Active& a : active)
        ++busy[a.manager];
    return int(std::min_element(busy.cbegin(), busy.cend()) - busy.cbegin());
}

void RunEngine::startTransfer(const Entry& entry)
{
    // A file with an index and bytes on the disk to reuse fetches only
    // the chunks it lacks; a file with nothing to reuse is fetched whole
    // (one request instead of one per chunk).
    if (stage == 2 && !entry.item.chunksSha256.isEmpty() && !entry.local.isEmpty() &&
        startChunked(entry))
        return;
    FileTransfer::Options options;
    options.port = settings.port;
    options.attempts = settings.attempts;
    options.backoffMs = settings.backoffMs;
    options.stallMs = settings.stallMs;
    options.game = &game;
    if (stage == 1) {
        // The manifest has no digest: it is never continued, and it is
        // stored only when it opens as a manifest.
        options.resumable = false;
        options.limit = kManifestLimit;
        options.check = [](const QString& path, QString* reason) {
            return Manifest::CheckFile(path, reason);
        };
    } else {
        // The row's digest describes exactly size bytes; more cannot be the
        // published file.
        options.limit = entry.item.size > 0 ? entry.item.size : kUnknownSizeLimit;
    }
    const int lane = leastBusyManager();
    auto* transfer =
        new FileTransfer(managers.at(lane), entry.item, options, cancelFlag.get(), this);
    const int id = entry.id;
    const QString path = entry.item.path;
    Active a;
    a.transfer = transfer;
    a.id = id;
    a.manager = lane;
    a.expected = entry.item.size;
    active.append(a);
    bytesTotal += entry.item.size;
    connect(transfer, &FileTransfer::started, this,
            [this, id, path] { emit itemStarted(id, path); });
    connect(transfer, &FileTransfer::progress, this,
            [this, id, transfer](quint64 received, quint64 size) {
                for (Active& running : active)
                    if (running.transfer == transfer)
                        running.received = received;
                emit itemProgress(id, received, size);
                reportBytes(false);
            });
    connect(transfer, &FileTransfer::networkError, this,
            [this, id](int code) { emit networkError(id, code); });
    connect(transfer, &FileTransfer::done, this,
            [this, transfer](ItemOutcome outcome, const QString& reason) {
                transferDone(transfer, outcome, reason);
            });
    transfer->start();
}

bool RunEngine::startChunked(const Entry& entry)
{
    ChunkedTransfer::Options options;
    options.baseUrl = settings.baseUrl;
    options.port = settings.port;
    options.attempts = settings.attempts;
    options.backoffMs = settings.backoffMs;
    options.stallMs = settings.stallMs;
    options.connections = settings.connections;
    options.game = &game;
    auto* transfer =
        new ChunkedTransfer(managers, entry.item, entry.local, options, cancelFlag.get(), this);
    const int id = entry.id;
    const QString path = entry.item.path;
    Active a;
    a.chunked = transfer;
    a.id = id;
    active.append(a);
    connect(transfer, &ChunkedTransfer::started, this,
            [this, id, path] { emit itemStarted(id, path); });
    connect(transfer, &ChunkedTransfer::progress, this,
            [this, id, transfer](quint64 fetched, quint64 toFetch) {
                for (Active& running : active) {
                    if (running.chunked == transfer) {
                        // The run's total grows by what the plan fetches.
                        bytesTotal += toFetch - qMin(toFetch, running.expected);
                        running.expected = qMax(running.expected, toFetch);
                        running.received = fetched;
                    }
                }
                emit itemProgress(id, fetched, toFetch);
                reportBytes(false);
            });
    connect(transfer, &ChunkedTransfer::done, this,
            [this, transfer](ItemOutcome outcome, const QString& reason) {
                chunkedDone(transfer, outcome, reason, false);
            });
    connect(transfer, &ChunkedTransfer::fallback, this, [this, transfer](const QString& reason) {
        chunkedDone(transfer, ItemOutcome::TransferFailed, reason, true);
    });
    transfer->start();
    return true;
}

void RunEngine::chunkedDone(ChunkedTransfer* transfer, ItemOutcome outcome, const QString& reason,
                            bool fallback)
{
    int at = -1;
    for (int i = 0; i < active.size(); ++i)
        if (active.at(i).chunked == transfer)
            at = i;
    if (at < 0)
        return;
    const Active a = active.takeAt(at);
    // What was planned gives way to what was actually fetched.
    bytesDone += transfer->fetchedBytes();
    bytesTotal = bytesTotal - qMin(bytesTotal, a.expected) + transfer->fetchedBytes();
    Entry entry;
    entry.id = a.id;
    entry.item = transfer->item();
    const quint64 fetched = transfer->fetchedBytes();
    const quint64 reused = transfer->reusedBytes();
    transfer->deleteLater();
    if (fallback && !cancelFlag->load()) {
        WriteLog(QStringLiteral("%1: fetching the whole file, not its changed chunks: %2")
                     .arg(entry.item.path, reason)
                     .toLocal8Bit()
                     .toStdString());
        // The same file, now fetched whole; nothing of the disk is reused.
        entry.item.chunksSha256.clear();
        startTransfer(entry);
        return;
    }
    if (fallback)
        outcome = ItemOutcome::Cancelled;
    if (outcome == ItemOutcome::Stored)
        emit itemFetched(entry.id, entry.item.path, fetched, reused);
    emit itemDone(entry.id, entry.item.path, outcome, reason);
    reportBytes(true);
    pump();
}

void RunEngine::transferDone(FileTransfer* transfer, ItemOutcome outcome, const QString& reason)
{
    int id = -1;
    quint64 received = 0;
    for (int i = 0; i < active.size(); ++i) {
        if (active.at(i).transfer == transfer) {
            id = active.at(i).id;
            received = active.at(i).received;
            bytesDone += Outcomes::IsGood(outcome)
                             ? qMax(active.at(i).received, active.at(i).expected)
                             : active.at(i).expected;
            active.removeAt(i);
            break;
        }
    }
    if (id < 0)
        return;
    if (stage == 1 && outcome != ItemOutcome::Stored)
        manifestFailed = true;
    const QString path = transfer->item().path;
    transfer->deleteLater();
    if (outcome == ItemOutcome::Stored)
        emit itemFetched(id, path, received, 0);
    emit itemDone(id, path, outcome, reason);
    reportBytes(true);
    pump();
}

void RunEngine::reportBytes(bool force)
{
    if (!force && sinceBytes.elapsed() < kBytesIntervalMs)
        return;
    sinceBytes.start();
    quint64 now = bytesDone;
    for (const Active& a : std::as_const(active))
        now += qMin(a.received, a.expected > 0 ? a.expected : a.received);
    emit bytesProgress(now, qMax(bytesTotal, now));
}

void RunEngine::nextStage()
{
    while (!ended) {
        ++stage;
        const bool stopped = cancelFlag->load();
        if (stage == 1) {
            if (stopped)
                continue;
            emit stageStarted(1);
            enqueue(Manifest::ManifestItem(game, settings.baseUrl, settings.manifestPin));
            pump();
            return;
        }
        if (stage == 2) {
            if (stopped)
                continue;
            emit stageStarted(2);
            // After a failed manifest transfer the copy on disk is an older
            // one (or none); its file list is not this run's.
            if (!manifestFailed) {
                const QList<DownloadItem> items =
                    Manifest::ReadGameFiles(game, settings.baseUrl, mode, settings.manifestPin);
                dropStalePartials(items);
                for (const DownloadItem& item : items)
                    enqueue(item);
            }
            if (!queue.isEmpty()) {
                pump();
                return;
            }
            continue;
        }
        ended = true;
        emit finished();
    }
}

void RunEngine::dropStalePartials(const QList<DownloadItem>& items)
{
    // A partial file whose row is gone from the manifest will never be
    // continued. Links inside the game folder are not followed.
    const QString folder = GamePaths::GameFolder(game);
    if (!GamePaths::IsUsable(game) || !QFileInfo(folder).isDir())
        return;
    QSet<QString> wanted;
    for (const DownloadItem& item : items)
        wanted.insert(QDir::cleanPath(item.localPath));
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink() || !StreamingFile::IsPartialName(info.fileName()))
            continue;
        QString target = QDir::cleanPath(path);
        if (target.endsWith(QLatin1String(".kelpart.meta")))
            target.chop(int(qstrlen(".kelpart.meta")));
        else
            target.chop(int(qstrlen(".kelpart")));
        if (!wanted.contains(target))
            StreamingFile::RemovePartial(target, &game);
    }
}
