#include "download/filetransfer.h"

#include "base/async.h"
#include "base/diskspace.h"
#include "download/progressline.h"

namespace {

// The line of a file is rewritten when its percentage changes, and at most
// this often when its size is unknown.
constexpr qint64 kReportIntervalMs = 100;

Fetch::Options FetchOptions(const FileTransfer::Options& options)
{
    Fetch::Options o;
    o.port = options.port;
    o.retry = options.retry;
    o.limit = options.limit;
    o.servers = options.servers;
    o.pipelined = options.pipelined;
    return o;
}

FileSink::Options SinkOptions(const FileTransfer::Options& options)
{
    FileSink::Options o;
    o.resumable = options.resumable;
    o.check = options.check;
    o.game = options.game;
    o.signedContent = options.signedContent;
    return o;
}

// What the first request's bytes belong to, known before the fetch is.
QString FirstIdentity(const DownloadItem& item, const FileTransfer::Options& options)
{
    return ServerCursor(options.servers, item, options.port).identity();
}

} // namespace

FileTransfer::FileTransfer(QNetworkAccessManager* manager, const DownloadItem& item,
                           const Options& options, const std::atomic_bool* cancel, QObject* parent)
    : QObject(parent), entry(item), cancelFlag(cancel),
      sink(item, SinkOptions(options), FirstIdentity(item, options)),
      fetch(manager, item, FetchOptions(options), &sink, cancel, this)
{
    connect(&fetch, &Fetch::arrived, this, [this] { report(false); });
    connect(&fetch, &Fetch::networkError, this, &FileTransfer::networkError);
    connect(&fetch, &Fetch::done, this, &FileTransfer::ended);
}

FileTransfer::~FileTransfer()
{
    hashStop->store(true);
}

void FileTransfer::start()
{
    // done() always comes from the event loop, so the caller's bookkeeping
    // is complete before it arrives.
    if (cancelFlag && cancelFlag->load()) {
        QMetaObject::invokeMethod(this, &FileTransfer::cancel, Qt::QueuedConnection);
        return;
    }
    PartialInfo kept;
    const quint64 keptBytes = sink.keptFor(&kept);
    if (keptBytes == 0) {
        begin(Hashed(), PartialInfo());
        return;
    }
    // The kept bytes are hashed on the pool: a large partial file would
    // hold every other transfer of this thread for as long otherwise.
    const QString partialPath = PartialFiles::PartialPath(entry.localPath);
    const Digest::Algorithm algorithm = Digest::For(entry.sha256);
    Async::Run(
        this,
        [partialPath, algorithm, stop = hashStop] {
            Hashed hashed;
            hashed.digest = std::make_shared<Digest>(algorithm);
            hashed.ok = HashFile(partialPath, *hashed.digest, stop.get(), &hashed.count);
            return hashed;
        },
        [this, kept](const Hashed& hashed) {
            if (!fetch.isFinished())
                begin(hashed, kept);
        });
}

void FileTransfer::begin(const Hashed& kept, const PartialInfo& keptInfo)
{
    if (cancelFlag && cancelFlag->load()) {
        QMetaObject::invokeMethod(this, &FileTransfer::cancel, Qt::QueuedConnection);
        return;
    }
    Digest* hashed = kept.ok && kept.digest ? kept.digest.get() : nullptr;
    if (!sink.begin(hashed, kept.count, keptInfo)) {
        // A link on the way: nothing is requested for this file.
        failLater(sink.failureOutcome(), sink.failure(), false);
        return;
    }
    if (fetch.cursor().exhausted()) {
        // Every server failed too often in this run: none is asked again.
        const std::shared_ptr<ServerList>& servers = fetch.cursor().servers();
        failLater(servers->lastOutcome(), servers->lastReason(), true);
        return;
    }
    if (!enoughSpace())
        return;
    // Bytes kept from an earlier run are told before the transfer starts,
    // so that whoever measures the speed counts only what comes after.
    if (sink.received() > 0)
        report(true);
    emit started();
    fetch.start();
}

bool FileTransfer::enoughSpace()
{
    if (entry.size < kSpaceCheckFrom || sink.received() >= entry.size)
        return true;
    const quint64 missing = entry.size - sink.received();
    const qint64 free = DiskSpace::FreeBytesFor(entry.localPath);
    if (free < 0 || quint64(free) >= missing)
        return true;
    failLater(ItemOutcome::NotEnoughSpace, DiskSpace::NotEnoughText(missing - quint64(free)), true);
    return false;
}

void FileTransfer::failLater(ItemOutcome outcome, const QString& reason, bool keep)
{
    QMetaObject::invokeMethod(
        this, [this, outcome, reason, keep] { fetch.fail(outcome, reason, keep); },
        Qt::QueuedConnection);
}

void FileTransfer::report(bool force)
{
    // Bytes as they travel: a compressed object's count against its length.
    const quint64 received = sink.wireReceived();
    const quint64 size = sink.wireSize();
    if (size > 0) {
        const quint64 percent = ProgressPercent(received, size);
        if (!force && percent == lastPercent)
            return;
        lastPercent = percent;
    } else if (!force && sinceReport.isValid() && sinceReport.elapsed() < kReportIntervalMs) {
        return;
    }
    sinceReport.start();
    emit progress(received, size);
}

void FileTransfer::ended(ItemOutcome outcome, const QString& reason)
{
    hashStop->store(true);
    if (outcome == ItemOutcome::Stored)
        report(true);
    emit done(outcome, reason);
}

void FileTransfer::cancel()
{
    hashStop->store(true);
    fetch.cancel();
}
