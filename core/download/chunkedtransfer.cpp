#include "download/chunkedtransfer.h"

#include "base/diskspace.h"
#include "download/chunkindex.h"
#include "download/rowdigest.h"
#include "download/rundefaults.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

namespace {

// Fetched chunks wait in memory for their turn when an earlier one is
// slow; no more than this many beyond those in flight.
constexpr int kWaitingChunks = 4;
// Nor, together with those in flight, more bytes than this: at the most a
// chunk may have (4 MiB), a dozen would hold four times as much. Chunks
// average a quarter of it, so about twelve are held at once: the default
// eight in flight and a few waiting behind a slow one, within the memory a
// run may take (64 MiB, the libraries' own pages included).
constexpr quint64 kHeldBytes = quint64(12) << 20;
// The assembly copies reused chunks in slices of about this long, so the
// worker thread's other transfers are served in between.
constexpr qint64 kSliceMs = 20;

QString Short(const QString& sha256)
{
    return sha256.left(12);
}

} // namespace

ChunkedTransfer::ChunkedTransfer(const QList<QNetworkAccessManager*>& networkManagers,
                                 const DownloadItem& item, const LocalChunks& localChunks,
                                 const Options& transferOptions, const std::atomic_bool* cancel,
                                 QObject* parent)
    : QObject(parent), managers(networkManagers), entry(item), local(localChunks),
      options(transferOptions), cancelFlag(cancel)
{
    options.connections = RunDefaults::BoundConnections(options.connections);
}

ChunkedTransfer::~ChunkedTransfer()
{
    finished = true;
    stopFetches();
}

ObjectFetch* ChunkedTransfer::makeFetch(const QString& sha256, qint64 limit,
                                        const std::optional<ChunkIndex::Place>& place)
{
    ObjectFetch::Options o;
    o.place = place;
    o.baseUrl = options.baseUrl;
    o.port = options.port;
    o.servers = options.servers;
    o.retry = options.retry;
    o.limit = limit;
    QNetworkAccessManager* manager = managers.at(lane++ % managers.size());
    auto* fetch = new ObjectFetch(manager, sha256, o, cancelFlag, this);
    connect(fetch, &ObjectFetch::arrived, this, [this](quint64 bytes) {
        fetched += bytes;
        report();
    });
    return fetch;
}

void ChunkedTransfer::start()
{
    emit started();
    if (!options.index.isEmpty() || !options.indexFailure.isEmpty()) {
        // Its bytes came over the network for this file all the same.
        fetched += options.indexBytes;
        QTimer::singleShot(0, this, [this] {
            if (finished)
                return;
            if (options.index.isEmpty())
                giveUp(options.indexFailure);
            else
                useIndex(options.index, options.indexBytes);
        });
        return;
    }
    indexFetch = makeFetch(entry.chunksSha256, ChunkIndex::kMaxBytes);
    connect(indexFetch, &ObjectFetch::done, this, &ChunkedTransfer::indexDone);
    indexFetch->start();
}

void ChunkedTransfer::cancel()
{
    if (finished)
        return;
    end(ItemOutcome::Cancelled, QStringLiteral("cancelled"));
}

bool ChunkedTransfer::settle(ObjectFetch* fetch, ObjectFetch::Result result, const QString& reason,
                             QByteArray* body)
{
    requestCount += fetch->requests();
    *body = fetch->body();
    fetch->deleteLater();
    if (finished)
        return false;
    if (result == ObjectFetch::Result::Cancelled) {
        end(ItemOutcome::Cancelled, reason);
        return false;
    }
    return true;
}

void ChunkedTransfer::indexDone(ObjectFetch::Result result, const QString& reason)
{
    ObjectFetch* fetch = indexFetch;
    indexFetch = nullptr;
    QByteArray text;
    if (!settle(fetch, result, reason, &text))
        return;
    if (result != ObjectFetch::Result::Fetched) {
        giveUp(QStringLiteral("its chunk index %1 could not be fetched: %2")
                   .arg(Short(entry.chunksSha256), reason));
        return;
    }
    QList<Chunk> chunks;
    QString why;
    if (!ChunkIndex::Parse(text, &chunks, &why)) {
        giveUp(why);
        return;
    }
    if (useIndex(chunks, quint64(text.size())))
        emit requestEnded();
}

bool ChunkedTransfer::useIndex(const QList<Chunk>& chunks, quint64 indexBytes)
{
    // The index names itself by its digest, but whoever published it may
    // be anyone when no key signs the library: what it describes must be
    // the file the row describes, under the bound of any file, before a
    // byte of it is written.
    const quint64 total = chunks.isEmpty() ? 0 : chunks.last().offset + chunks.last().length;
    if (total != entry.size) {
        giveUp(QStringLiteral("its chunk index describes %1 bytes, not %2")
                   .arg(total)
                   .arg(entry.size));
        return false;
    }
    if (total > RunDefaults::kMaxFileBytes) {
        giveUp(QStringLiteral("its chunk index describes %1 bytes, more than a file may have")
                   .arg(total));
        return false;
    }
    // The new file is put together beside the old one: the index's total
    // must fit, less what its partial file already holds.
    const QFileInfo partial(ChunkAssembly::PartialPath(entry.localPath));
    const quint64 held = partial.isFile() ? quint64(qMax<qint64>(partial.size(), 0)) : 0;
    const qint64 free = DiskSpace::FreeBytesFor(entry.localPath);
    if (free >= 0 && total > held && total - held > quint64(free)) {
        end(ItemOutcome::NotEnoughSpace, DiskSpace::NotEnoughText(total - held - quint64(free)));
        return false;
    }
    // Chunks are ranges of the file's object, named by the file's SHA-256.
    if (!RowDigest::NamesObject(entry.sha256)) {
        giveUp(QStringLiteral("its row names no SHA-256 to fetch its chunks from"));
        return false;
    }
    assembly = std::make_unique<ChunkAssembly>(entry, options.game);
    assembly->setTotal(total);
    assembly->setSignedLibrary(options.signedContent);
    assembly->setSourceStamp(local.fileStamp);
    if (!assembly->open()) {
        giveUp(assembly->reason());
        return false;
    }
    planned = indexBytes;
    plan(chunks);
    report();
    fetchMore();
    scheduleAdvance();
    return true;
}

void ChunkedTransfer::plan(const QList<Chunk>& chunks)
{
    QHash<QString, quint64> inFile;
    for (const Chunk& c : std::as_const(local.file))
        inFile.insert(c.sha256, c.offset);
    QHash<QString, QList<quint64>> inPartial;
    for (const Chunk& c : std::as_const(local.partial))
        inPartial[c.sha256].append(c.offset);
    QHash<QString, quint64> earlier; // chunks of the new file written before
    for (const Chunk& chunk : chunks) {
        Step step;
        step.chunk = chunk;
        const QList<quint64> there = inPartial.value(chunk.sha256);
        // The assembly writes in file order, so bytes of the partial file at
        // or after a chunk's own offset are still the old ones when its turn
        // comes; at its own offset they need not be written at all.
        quint64 later = ~quint64(0);
        for (const quint64 at : there)
            if (at >= chunk.offset && at < later)
                later = at;
        if (later == chunk.offset) {
            step.source = Source::Partial;
            step.from = later;
        } else if (inFile.contains(chunk.sha256)) {
            step.source = Source::File;
            step.from = inFile.value(chunk.sha256);
        } else if (earlier.contains(chunk.sha256)) {
            step.source = Source::Partial;
            step.from = earlier.value(chunk.sha256);
        } else if (later != ~quint64(0)) {
            step.source = Source::Partial;
            step.from = later;
        } else {
            // The old file's last chunk was cut by its end, not by its
            // content: a file that grew has a chunk at the same offset that
            // starts with it, and only the rest of that chunk is fetched.
            if (!local.file.isEmpty() && local.file.last().offset == chunk.offset &&
                local.file.last().length < chunk.length)
                step.knownPrefix = local.file.last().length;
            toFetch.append(int(steps.size()));
            planned += wireBytes(step);
        }
        if (!earlier.contains(chunk.sha256))
            earlier.insert(chunk.sha256, chunk.offset);
        steps.append(step);
    }
}

void ChunkedTransfer::fetchMore()
{
    quint64 held = 0;
    for (auto i = flying.cbegin(); i != flying.cend(); ++i)
        held += steps.at(i.key()).chunk.length;
    for (auto i = ready.cbegin(); i != ready.cend(); ++i)
        held += steps.at(i.key()).chunk.length;
    while (!finished && assembly && nextFetch < toFetch.size() &&
           flying.size() < options.connections &&
           flying.size() + ready.size() < options.connections + kWaitingChunks) {
        const int step = toFetch.at(nextFetch);
        // One fetch at least, whatever waits: the chunks arrive in order.
        if (!flying.isEmpty() && held + steps.at(step).chunk.length > kHeldBytes)
            break;
        if (!flying.isEmpty() && options.room && options.room() <= 0)
            break;
        held += steps.at(step).chunk.length;
        ++nextFetch;
        startFetch(step);
    }
}

quint64 ChunkedTransfer::wireBytes(const Step& step) const
{
    const ChunkIndex::Place place = ChunkIndex::Locate(entry, step.chunk);
    return place.size > 0 ? place.length : step.chunk.length - step.knownPrefix;
}

void ChunkedTransfer::startFetch(int step)
{
    const Chunk& chunk = steps.at(step).chunk;
    ObjectFetch* fetch =
        makeFetch(chunk.sha256, qint64(chunk.length), ChunkIndex::Locate(entry, chunk));
    if (steps.at(step).knownPrefix > 0) {
        QFile old(entry.localPath);
        if (old.open(QIODevice::ReadOnly) && old.seek(qint64(steps.at(step).chunk.offset)))
            fetch->setKnownPrefix(old.read(qint64(steps.at(step).knownPrefix)));
    }
    flying.insert(step, fetch);
    connect(fetch, &ObjectFetch::done, this,
            [this, step, fetch](ObjectFetch::Result result, const QString& reason) {
                chunkDone(step, fetch, result, reason);
            });
    fetch->start();
}

void ChunkedTransfer::chunkDone(int step, ObjectFetch* fetch, ObjectFetch::Result result,
                                const QString& reason)
{
    flying.remove(step);
    reused += fetch->prefixUsed();
    QByteArray body;
    if (!settle(fetch, result, reason, &body))
        return;
    if (result != ObjectFetch::Result::Fetched) {
        giveUp(QStringLiteral("chunk %1 at byte %2 could not be fetched: %3")
                   .arg(Short(steps.at(step).chunk.sha256))
                   .arg(steps.at(step).chunk.offset)
                   .arg(reason));
        return;
    }
    ready.insert(step, body);
    if (step == cursor)
        scheduleAdvance();
    fetchMore();
    emit requestEnded();
}

void ChunkedTransfer::roomFreed()
{
    fetchMore();
}

void ChunkedTransfer::scheduleAdvance()
{
    if (advancing || finished)
        return;
    advancing = true;
    QTimer::singleShot(0, this, [this] {
        advancing = false;
        advance();
    });
}

void ChunkedTransfer::advance()
{
    if (finished)
        return;
    if (cancelFlag && cancelFlag->load()) {
        cancel();
        return;
    }
    QElapsedTimer slice;
    slice.start();
    const QString partialPath = ChunkAssembly::PartialPath(entry.localPath);
    while (cursor < steps.size()) {
        if (slice.elapsed() >= kSliceMs) {
            scheduleAdvance();
            return;
        }
        Step& step = steps[cursor];
        if (step.source == Source::Fetch) {
            if (!ready.contains(cursor)) {
                if (!flying.contains(cursor))
                    startFetch(cursor); // a reused chunk that no longer matched
                return;                 // resumed when it arrives
            }
            const QByteArray body = ready.take(cursor);
            if (!assembly->append(body)) {
                end(assembly->diskFull() ? ItemOutcome::NotEnoughSpace : ItemOutcome::CouldNotWrite,
                    assembly->reason());
                return;
            }
            ++cursor;
            fetchMore();
            continue;
        }
        const QString path = step.source == Source::File ? entry.localPath : partialPath;
        switch (assembly->reuse(path, step.from, step.chunk)) {
        case ChunkAssembly::Copy::Written:
            reused += step.chunk.length;
            ++cursor;
            break;
        case ChunkAssembly::Copy::Mismatch:
            // Changed since it was cut: these bytes are not carried over.
            step.source = Source::Fetch;
            planned += wireBytes(step);
            report();
            break;
        case ChunkAssembly::Copy::Failed:
            end(assembly->diskFull() ? ItemOutcome::NotEnoughSpace : ItemOutcome::CouldNotWrite,
                assembly->reason());
            return;
        }
    }
    if (options.beforeCommit)
        options.beforeCommit();
    if (!assembly->finish()) {
        if (assembly->damaged())
            giveUp(assembly->reason());
        else
            end(ItemOutcome::CouldNotWrite, assembly->reason());
        return;
    }
    report();
    end(ItemOutcome::Stored, QString());
}

void ChunkedTransfer::report()
{
    emit progress(fetched, qMax(planned, fetched));
}

void ChunkedTransfer::stopFetches()
{
    // Disconnected first, so their Cancelled reaches nobody.
    if (indexFetch) {
        indexFetch->disconnect(this);
        indexFetch->cancel();
        indexFetch->deleteLater();
        indexFetch = nullptr;
    }
    for (ObjectFetch* fetch : std::as_const(flying)) {
        fetch->disconnect(this);
        fetch->cancel();
        fetch->deleteLater();
    }
    flying.clear();
    ready.clear();
}

void ChunkedTransfer::giveUp(const QString& reason)
{
    if (finished)
        return;
    finished = true;
    stopFetches();
    assembly.reset(); // keeps what it wrote; the whole-file transfer drops it
    emit fallback(reason);
}

void ChunkedTransfer::end(ItemOutcome outcome, const QString& reason)
{
    if (finished)
        return;
    finished = true;
    stopFetches();
    if ((outcome == ItemOutcome::CouldNotWrite || outcome == ItemOutcome::NotEnoughSpace) &&
        assembly)
        assembly->discard();
    assembly.reset();
    emit done(outcome, reason);
}
