#include "download/runengine.h"

#include "base/async.h"
#include "base/atomicfile.h"
#include "base/programlog.h"
#include "download/bandwidthlimiter.h"
#include "download/chunkindex.h"
#include "download/compressedform.h"
#include "download/fileverify.h"
#include "download/manifest.h"
#include "download/rowdigest.h"
#include "library/gamepaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// A manifest of a million rows is some 100 MB; more than this is not one.
constexpr quint64 kManifestLimit = quint64(256) << 20;

constexpr qint64 kBytesIntervalMs = 100;
// Connections the network layer opens to one host for one manager.
constexpr int kConnectionsPerManager = 6;

void Log(const QString& line)
{
    WriteLog(line.toLocal8Bit().toStdString());
}

// Removes whatever is at path, never what a link there points to: a link
// goes as a link, a folder with everything below it (links inside as
// links). Used for the incomplete record, which only its name makes.
bool RemoveEntry(const QString& path)
{
    const QFileInfo entry(path);
    if (entry.isSymLink())
        return QFile::remove(path);
    if (entry.isDir())
        return QDir(path).removeRecursively();
    return !entry.exists() || QFile::remove(path);
}

} // namespace

RunEngine::RunEngine(const GameInfo& gameInfo, DownloadMode runMode,
                     const DownloadRun::Settings& runSettings,
                     const QList<DownloadItem>& clientItems, bool withClientStage,
                     std::shared_ptr<std::atomic_bool> cancel)
    : game(gameInfo), mode(runMode), settings(runSettings), cancelFlag(std::move(cancel)),
      partials(gameInfo), withClient(withClientStage)
{
    QList<Mirrors::Server> list = settings.servers;
    if (list.isEmpty())
        list.append({settings.baseUrl, settings.port});
    servers = std::make_shared<ServerList>(list);
    settings.connections = RunDefaults::BoundConnections(settings.connections);
    if (withClient) {
        for (const DownloadItem& item : OnePerTarget(clientItems))
            enqueue(item);
    }
}

RunEngine::~RunEngine()
{
    // Verification still running on the pool holds copies and the shared
    // cancel flag only; it sees the flag and ends on its own.
    cancelFlag->store(true);
    for (const Active& a : std::as_const(active)) {
        delete a.transfer; // keeps what arrived for the next run
        delete a.chunked;
    }
    active.clear();
    qDeleteAll(managers);
}

QList<DownloadItem> RunEngine::OnePerTarget(const QList<DownloadItem>& items)
{
    QHash<QString, qsizetype> last;
    for (qsizetype i = 0; i < items.size(); ++i)
        last.insert(QDir::cleanPath(items.at(i).localPath), i);
    if (last.size() == items.size())
        return items;
    QList<DownloadItem> kept;
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (last.value(QDir::cleanPath(items.at(i).localPath)) == i)
            kept.append(items.at(i));
        else
            Log(QStringLiteral("%1 is listed more than once; its last row decides")
                    .arg(items.at(i).path));
    }
    return kept;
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
    const int connections = settings.connections;
    for (int i = 0; i < (connections + kConnectionsPerManager - 1) / kConnectionsPerManager; ++i)
        managers.append(new QNetworkAccessManager(this));
    sinceBytes.start();
    if (withClient)
        emit stageStarted(Stage::Client);
    pump();
}

void RunEngine::stop()
{
    cancelFlag->store(true);
    queue.clear();
    // Each reports Cancelled at once, and leaves the list.
    const QList<ObjectFetch*> fetches = indexFetches;
    for (ObjectFetch* fetch : fetches)
        fetch->cancel();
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

void RunEngine::report(int id, const QString& path, ItemOutcome outcome, const QString& reason)
{
    if (!Outcomes::IsGood(outcome) && outcome != ItemOutcome::Cancelled)
        anyFailed = true;
    emit itemDone(id, path, outcome, reason);
}

bool RunEngine::holdMarker(const Entry& head)
{
    if (head.id != markerId)
        return false;
    // The marker says the game is installed: it goes in place only once
    // every other file of the run is, so a run cut off anywhere leaves the
    // game as it was.
    if (othersPending() || queue.size() > 1)
        return true;
    if (anyFailed) {
        const Entry entry = queue.takeFirst();
        report(entry.id, entry.item.path, ItemOutcome::HeldBack,
               QStringLiteral("not put in place, since other files of the game are not"));
        return false;
    }
    return false;
}

void RunEngine::pump()
{
    if (ended || pumping)
        return;
    pumping = true;
    if (cancelFlag->load())
        queue.clear();
    // Chunks of files under way first, up to their share; then files of
    // the queue; then chunks again, in whatever room the queue left.
    feedChunks();
    while (!queue.isEmpty()) {
        const Entry& head = queue.first();
        if (head.check == Check::Pending || head.check == Check::Running)
            break;
        if (head.check == Check::Good) {
            const Entry entry = queue.takeFirst();
            const QString key = SameContent::Key(entry.item);
            if (!key.isEmpty() && !contentInPlace.contains(key))
                contentInPlace.insert(key, entry.item.localPath);
            // A partial file of a file that is good is of no further use.
            if (!entry.item.crc.isEmpty() && !entry.item.editable)
                partials.remove(entry.item.localPath);
            report(entry.id, entry.item.path, ItemOutcome::Verified, QString());
            continue;
        }
        if (!settings.serverKnown) {
            const Entry entry = queue.takeFirst();
            if (stage == Stage::Manifest)
                manifestFailed = true;
            report(entry.id, entry.item.path, ItemOutcome::NoServer,
                   QStringLiteral("no server address is known"));
            continue;
        }
        if (holdMarker(head))
            break;
        if (queue.isEmpty())
            break;
        if (takeSameContent())
            continue;
        if (unitsInFlight() + unitsFor(queue.first()) > budget())
            break;
        startTransfer(queue.takeFirst());
    }
    feedChunks();
    verifyAhead();
    pumping = false;
    if (queue.isEmpty() && !othersPending())
        nextStage();
}

bool RunEngine::othersPending() const
{
    return !active.isEmpty() || copying > 0 || !contentWaiting.isEmpty();
}

bool RunEngine::takeSameContent()
{
    const Entry& head = queue.first();
    const QString key = head.fetchItself ? QString() : SameContent::Key(head.item);
    if (key.isEmpty())
        return false;
    const auto waiting = contentWaiting.find(key);
    if (waiting != contentWaiting.end()) {
        waiting->entries.append(queue.takeFirst());
        return true;
    }
    const QString from = contentInPlace.value(key);
    if (from.isEmpty())
        return false;
    startCopy(queue.takeFirst(), from);
    return true;
}

void RunEngine::startCopy(const Entry& entry, const QString& from)
{
    markIncomplete();
    ++copying;
    emit itemStarted(entry.id, entry.item.path);
    Async::Run(
        this,
        [game = game, from, item = entry.item, cancel = cancelFlag] {
            return SameContent::Copy(game, from, item, cancel.get());
        },
        [this, entry](const SameContent::Copied& copied) { copyDone(entry, copied); });
}

void RunEngine::copyDone(Entry entry, const SameContent::Copied& copied)
{
    --copying;
    if (copied.outcome == ItemOutcome::Stored) {
        emit itemFetched(entry.id, entry.item.path, 0, entry.item.size);
        report(entry.id, entry.item.path, ItemOutcome::Stored, QString());
    } else if (cancelFlag->load() || copied.outcome == ItemOutcome::Cancelled ||
               copied.outcome == ItemOutcome::UnsafePath) {
        report(entry.id, entry.item.path, copied.outcome, copied.reason);
    } else {
        // The file copied from changed since, or could not be read: this
        // one is fetched, as it would have been without the other.
        Log(QStringLiteral("%1: fetched, since its copy failed: %2")
                .arg(entry.item.path, copied.reason));
        entry.fetchItself = true;
        entry.check = Check::Fetch;
        queue.prepend(entry);
    }
    pump();
}

void RunEngine::contentDone(int id, const DownloadItem& item, bool stored)
{
    const QString key = SameContent::Key(item);
    const auto waiting = contentWaiting.find(key);
    if (key.isEmpty() || waiting == contentWaiting.end() || waiting->fetching != id)
        return;
    const QList<Entry> entries = waiting->entries;
    contentWaiting.erase(waiting);
    if (stored)
        contentInPlace.insert(key, item.localPath);
    // Back to the head of the queue in their order: copied now, or, when
    // the transfer failed, the first of them fetched in its place.
    for (auto it = entries.crbegin(); it != entries.crend(); ++it)
        queue.prepend(*it);
}

void RunEngine::verifyAhead()
{
    // Files are hashed ahead of the queue's head on every core; a few more
    // than there are threads keep the pool busy without hashing the whole
    // game before the first transfer starts.
    const int ahead = qMax(1, Async::Pool()->maxThreadCount()) * 2;
    int looked = 0;
    for (Entry& entry : queue) {
        if (checking >= ahead || looked >= ahead + settings.connections)
            break;
        ++looked;
        if (entry.check != Check::Pending)
            continue;
        entry.check = Check::Running;
        ++checking;
        if (checksByIndex(entry))
            fetchIndex(entry);
        else
            startCheck(entry);
    }
}

bool RunEngine::checksByIndex(const Entry& entry) const
{
    // Worth a request for big files only (a transfer of one asks for its
    // index anyway), and only while the server gives indexes: a run whose
    // server fails does not wait for one before every check.
    const DownloadItem& item = entry.item;
    return stage == Stage::GameFiles && settings.serverKnown && !noIndexFirst &&
           !item.chunksSha256.isEmpty() && !item.editable && RowDigest::NamesObject(item.sha256) &&
           item.size >= RunDefaults::kParallelFromBytes && QFileInfo(item.localPath).isFile();
}

void RunEngine::fetchIndex(Entry& entry)
{
    ObjectFetch::Options options;
    options.baseUrl = settings.baseUrl;
    options.port = settings.port;
    options.servers = servers;
    options.retry = settings.retry;
    options.limit = ChunkIndex::kMaxBytes;
    auto* fetch = new ObjectFetch(managers.at(leastBusyManager()), entry.item.chunksSha256, options,
                                  cancelFlag.get(), this);
    indexFetches.append(fetch);
    const int id = entry.id;
    connect(fetch, &ObjectFetch::done, this,
            [this, id, fetch](ObjectFetch::Result result, const QString& reason) {
                indexFetched(id, fetch, result, reason);
            });
    fetch->start();
}

void RunEngine::indexFetched(int id, ObjectFetch* fetch, ObjectFetch::Result result,
                             const QString& reason)
{
    indexFetches.removeOne(fetch);
    fetch->deleteLater();
    ++requestsEnded;
    Entry* entry = nullptr;
    for (Entry& e : queue)
        if (e.id == id)
            entry = &e;
    if (!entry) { // the run was stopped
        --checking;
        pump();
        return;
    }
    // The transfer, if the file needs one, takes the index as it came,
    // and gives way to the whole file with its own words when it is not
    // the file's; the check takes it only when it describes the row's size.
    // Its bytes are those of every try, as the transfer counts its own.
    entry->indexBytes = fetch->bytesReceived();
    QString why;
    if (result == ObjectFetch::Result::Fetched) {
        if (!ChunkIndex::Parse(fetch->body(), &entry->index, &why))
            entry->indexFailure = why;
    } else if (result != ObjectFetch::Result::Cancelled) {
        entry->indexFailure = QStringLiteral("its chunk index %1 could not be fetched: %2")
                                  .arg(entry->item.chunksSha256.left(12), reason);
        // The server's other indexes are not waited for before the checks.
        if (result == ObjectFetch::Result::Failed)
            noIndexFirst = true;
    }
    startCheck(*entry);
    pump();
}

void RunEngine::startCheck(Entry& entry)
{
    const int id = entry.id;
    // Only game files with an index and a digest to check the result
    // against are brought up to date chunk by chunk.
    const DownloadItem& item = entry.item;
    const bool chunked = stage == Stage::GameFiles && !item.chunksSha256.isEmpty() &&
                         item.sha256 != MissingSha256 &&
                         !(item.sha256.isEmpty() && item.crc.isEmpty());
    Async::Run(
        this,
        [item, cancel = cancelFlag, chunked, index = entry.index] {
            LocalChunks local;
            const bool byIndex =
                !index.isEmpty() && index.last().offset + index.last().length == item.size;
            const bool good = IsVerified(item, cancel.get(), chunked ? &local : nullptr,
                                         byIndex ? &index : nullptr);
            return std::make_pair(good, local);
        },
        [this, id](const std::pair<bool, LocalChunks>& result) {
            verified(id, result.first, result.second);
        });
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

int RunEngine::budget() const
{
    return settings.connections * RunDefaults::kRequestsPerConnection;
}

int RunEngine::chunkUnits() const
{
    int units = 0;
    for (const Active& a : active)
        if (a.chunked)
            units += a.chunked->inFlight() * RunDefaults::kRequestsPerConnection;
    return units;
}

int RunEngine::unitsInFlight() const
{
    int units = chunkUnits();
    for (const Active& a : active)
        units += a.units;
    return units;
}

bool RunEngine::pipelines(const Entry& entry) const
{
    // Not with a single connection: one request at a time is what a player
    // asks for who sets it so (a server or proxy that takes no more). Not
    // before the run has had as many answers as it has connections:
    // requests queued before any connection is open would each open one
    // of their own. Nor under a speed cap: a request behind one that the
    // cap slows would see no byte for as long, and count as stalled.
    return settings.connections > 1 && !noPipelining && !entry.alone && stage != Stage::Manifest &&
           entry.item.size > 0 && entry.item.size <= RunDefaults::kSmallFileBytes &&
           requestsEnded >= settings.connections && BandwidthLimiter::Shared().rate() == 0;
}

int RunEngine::unitsFor(const Entry& entry) const
{
    return pipelines(entry) ? 1 : RunDefaults::kRequestsPerConnection;
}

bool RunEngine::queueWaits() const
{
    return !queue.isEmpty() && queue.first().check == Check::Fetch && queue.first().id != markerId;
}

int RunEngine::chunkRoom() const
{
    int room = budget() - unitsInFlight();
    // Many small files keep the line full only while enough of them are in
    // flight, and a big file's chunks would otherwise take every slot.
    if (queueWaits())
        room = qMin(room, qMax(budget() / 2, RunDefaults::kRequestsPerConnection) - chunkUnits());
    return qMax(0, room) / RunDefaults::kRequestsPerConnection;
}

void RunEngine::feedChunks()
{
    // A chunked transfer may end (and leave the list) while it is fed.
    QList<QPointer<ChunkedTransfer>> chunked;
    for (const Active& a : std::as_const(active))
        if (a.chunked)
            chunked.append(a.chunked);
    for (const QPointer<ChunkedTransfer>& transfer : chunked)
        if (transfer)
            transfer->roomFreed();
}

int RunEngine::leastBusyManager() const
{
    QList<int> busy(managers.size(), 0);
    for (const Active& a : active)
        ++busy[a.manager];
    return int(std::min_element(busy.cbegin(), busy.cend()) - busy.cbegin());
}

void RunEngine::markIncomplete()
{
    if (incomplete)
        return;
    incomplete = true;
    // Made before the first file changes: a run cut off from here on
    // leaves the record, and the game is not taken for a whole one. A run
    // that changed nothing leaves the game as it was, record or none.
    const QString path = GamePaths::IncompletePath(game);
    QDir().mkpath(GamePaths::RootFolder(game));
    // Whatever holds the name now (a folder, a link) is no record of
    // ours: it is replaced, and a link is never written through.
    const QFileInfo there(path);
    if ((there.isSymLink() || (there.exists() && !there.isFile())) && !RemoveEntry(path)) {
        Log(QStringLiteral("Could not record that the run of %1 is not complete: %2 cannot be "
                           "replaced")
                .arg(game.uuid, path));
        return;
    }
    QFile record;
    if (!PartialFiles::OpenNoFollow(record, path, QIODevice::WriteOnly | QIODevice::Truncate)) {
        Log(QStringLiteral("Could not record that the run of %1 is not complete: %2")
                .arg(game.uuid, QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    record.close();
    // Durable before any file: files that replace none are placed without
    // a wait of their own, and a power cut must find the record with them.
    if (!AtomicFile::Sync(path) || !AtomicFile::Sync(GamePaths::RootFolder(game)))
        Log(QStringLiteral("Could not make the record that the run of %1 is not complete durable")
                .arg(game.uuid));
}

void RunEngine::startTransfer(const Entry& entry)
{
    // Other files with this content wait for this transfer and are copied.
    const QString key = entry.fetchItself ? QString() : SameContent::Key(entry.item);
    if (!key.isEmpty() && !contentWaiting.contains(key))
        contentWaiting.insert(key, {entry.id, {}});
    // A file with an index and bytes on the disk to reuse fetches only
    // the chunks it lacks. A big one with nothing to reuse is fetched as
    // its chunks too, several at once, since a server or a path often
    // holds each connection to a rate of its own; a small one whole (one
    // request instead of one per chunk).
    const DownloadItem& item = entry.item;
    if (stage == Stage::GameFiles && !item.chunksSha256.isEmpty() &&
        (!entry.local.isEmpty() ||
         (item.size >= RunDefaults::kParallelFromBytes && RowDigest::NamesObject(item.sha256))) &&
        startChunked(entry))
        return;
    FileTransfer::Options options;
    options.port = settings.port;
    options.retry = settings.retry;
    options.servers = servers;
    options.signedContent = settings.signedContent;
    options.game = &game;
    options.pipelined = pipelines(entry);
    if (stage == Stage::Manifest) {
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
        options.limit = entry.item.size > 0 ? entry.item.size : RunDefaults::kMaxFileBytes;
    }
    // The incomplete record is made just before the run's first file takes
    // its place. The check runs in this thread, within the transfer's
    // commit, and the transfer dies with the engine.
    options.check = [this, check = options.check](const QString& path, QString* reason) {
        if (check && !check(path, reason))
            return false;
        markIncomplete();
        return true;
    };
    const int lane = leastBusyManager();
    auto* transfer =
        new FileTransfer(managers.at(lane), entry.item, options, cancelFlag.get(), this);
    const int id = entry.id;
    const QString path = entry.item.path;
    Active a;
    a.transfer = transfer;
    a.id = id;
    a.manager = lane;
    // What the transfer brings over the wire: a compressed object's bytes.
    a.expected = CompressedForm::WireBytes(entry.item.size, entry.item.frames);
    a.fetchedBefore = entry.fetchedBefore;
    a.units = unitsFor(entry);
    a.pipelined = options.pipelined;
    active.append(a);
    bytesTotal += a.expected;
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
    options.servers = servers;
    options.retry = settings.retry;
    options.connections = settings.connections;
    options.signedContent = settings.signedContent;
    options.game = &game;
    options.beforeCommit = [this] { markIncomplete(); };
    options.room = [this] { return chunkRoom(); };
    options.index = entry.index;
    options.indexBytes = entry.indexBytes;
    options.indexFailure = entry.indexFailure;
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
    connect(transfer, &ChunkedTransfer::requestEnded, this, [this] {
        ++requestsEnded;
        pump();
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
        // What the chunks cost was fetched all the same, and is counted
        // with the file.
        entry.item.chunksSha256.clear();
        entry.fetchedBefore = fetched;
        startTransfer(entry);
        return;
    }
    if (fallback)
        outcome = ItemOutcome::Cancelled;
    if (outcome == ItemOutcome::Stored)
        emit itemFetched(entry.id, entry.item.path, fetched, reused);
    contentDone(entry.id, entry.item, outcome == ItemOutcome::Stored);
    report(entry.id, entry.item.path, outcome, reason);
    if (outcome == ItemOutcome::NotEnoughSpace) {
        stop(); // as for a whole file: the disk is full for every other
        return;
    }
    reportBytes(true);
    pump();
}

void RunEngine::transferDone(FileTransfer* transfer, ItemOutcome outcome, const QString& reason)
{
    ++requestsEnded;
    int id = -1;
    quint64 received = 0;
    for (int i = 0; i < active.size(); ++i) {
        if (active.at(i).transfer == transfer && active.at(i).pipelined &&
            pipelinedAgain(active.at(i), outcome, reason)) {
            active.removeAt(i);
            transfer->deleteLater();
            reportBytes(true);
            pump();
            return;
        }
        if (active.at(i).transfer == transfer) {
            id = active.at(i).id;
            // Only bytes now in place count as done: a file that failed
            // is not, whatever part of it arrived.
            received = active.at(i).received + active.at(i).fetchedBefore;
            if (Outcomes::IsGood(outcome))
                bytesDone += qMax(active.at(i).received, active.at(i).expected);
            active.removeAt(i);
            break;
        }
    }
    if (id < 0)
        return;
    if (stage == Stage::Manifest && outcome != ItemOutcome::Stored)
        manifestFailed = true;
    const QString path = transfer->item().path;
    contentDone(id, transfer->item(), outcome == ItemOutcome::Stored);
    transfer->deleteLater();
    if (outcome == ItemOutcome::Stored)
        emit itemFetched(id, path, received, 0);
    report(id, path, outcome, reason);
    if (outcome == ItemOutcome::NotEnoughSpace) {
        // Every further file would meet the same full disk: the run stops,
        // keeping what the other transfers fetched.
        stop();
        return;
    }
    reportBytes(true);
    pump();
}

bool RunEngine::pipelinedAgain(const Active& a, ItemOutcome outcome, const QString& reason)
{
    // Some servers drop a request that arrived behind another, or answer
    // them out of turn; the bytes then belong to another file. Such a file
    // is fetched again on a connection of its own, and the run sends no
    // more requests behind others.
    if (Outcomes::IsGood(outcome) || outcome == ItemOutcome::Cancelled ||
        outcome == ItemOutcome::NotEnoughSpace || outcome == ItemOutcome::CouldNotWrite ||
        outcome == ItemOutcome::UnsafePath || outcome == ItemOutcome::NotOnServer ||
        cancelFlag->load())
        return false;
    if (!noPipelining)
        Log(QStringLiteral("%1: %2; files are no longer sent behind others on a connection")
                .arg(a.transfer->item().path, reason));
    noPipelining = true;
    Entry entry;
    entry.id = a.id;
    entry.item = a.transfer->item();
    entry.check = Check::Fetch;
    entry.alone = true;
    entry.fetchItself = true; // its own transfer, not a wait for itself
    entry.fetchedBefore = a.fetchedBefore + a.received;
    bytesTotal -= qMin(bytesTotal, a.expected);
    // Files of the same content keep waiting for this one.
    queue.prepend(entry);
    return true;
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

void RunEngine::enqueueGameFiles()
{
    // After a failed manifest transfer the copy on disk is an older one (or
    // none); its file list is not this run's.
    if (manifestFailed)
        return;
    bool readable = false;
    const QList<DownloadItem> items = OnePerTarget(Manifest::ReadGameFiles(
        game, settings.baseUrl, mode, settings.manifestPin, settings.signedContent, &readable));
    if (!readable) {
        // No list of files is known: that is no game without files.
        const DownloadItem manifest =
            Manifest::ManifestItem(game, settings.baseUrl, settings.manifestPin);
        report(nextId++, manifest.path, ItemOutcome::Unreadable,
               QStringLiteral("the game's manifest could not be read, so no game file is known"));
        return;
    }
    partials.dropStale(items);
    const QString marker = QDir::cleanPath(GamePaths::MarkerPath(game));
    DownloadItem markerItem;
    bool hasMarker = false;
    for (const DownloadItem& item : items) {
        if (QDir::cleanPath(item.localPath) == marker) {
            markerItem = item;
            hasMarker = true;
            continue;
        }
        enqueue(item);
    }
    if (hasMarker) {
        markerId = nextId;
        enqueue(markerItem);
    }
}

void RunEngine::nextStage()
{
    while (!ended) {
        const bool stopped = cancelFlag->load();
        switch (stage) {
        case Stage::Client:
            stage = Stage::Manifest;
            if (stopped)
                continue;
            emit stageStarted(stage);
            enqueue(Manifest::ManifestItem(game, settings.baseUrl, settings.manifestPin));
            pump();
            return;
        case Stage::Manifest:
            stage = Stage::GameFiles;
            if (stopped)
                continue;
            emit stageStarted(stage);
            enqueueGameFiles();
            if (!queue.isEmpty()) {
                pump();
                return;
            }
            continue;
        case Stage::GameFiles:
        case Stage::Finished:
            stage = Stage::Finished;
            end();
            return;
        }
    }
}

bool RunEngine::durable() const
{
    if (!incomplete)
        return true; // nothing was placed
    // One wait for every file the run placed without one; the game folder
    // may be a link to another disk.
    for (const QString& folder : {GamePaths::RootFolder(game), GamePaths::GameFolder(game)}) {
        if (QFileInfo(folder).isDir() && !AtomicFile::SyncTree(folder)) {
            Log(QStringLiteral("The files of %1 could not be made durable; it stays recorded as "
                               "not complete")
                    .arg(game.uuid));
            return false;
        }
    }
    return true;
}

void RunEngine::end()
{
    ended = true;
    // Only a run with every file good says the game is whole again; any
    // other leaves the record (or the state the game had before it).
    if (!anyFailed && !cancelFlag->load() && GamePaths::IsUsable(game) && durable())
        RemoveEntry(GamePaths::IncompletePath(game));
    emit finished();
}
