#include "download/filetransfer.h"

#include "base/async.h"
#include "base/bytesize.h"
#include "base/diskspace.h"
#include "download/progressline.h"
#include "library/requestrules.h"

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>

namespace {

// Bounds what the network layer buffers for one transfer; the rest waits in
// the socket until what is held has been written.
constexpr qint64 kReadBufferSize = 1 << 20;

// The line of a file is rewritten when its percentage changes, and at most
// this often when its size is unknown.
constexpr qint64 kReportIntervalMs = 100;

// "bytes <first>-<last>/<total>": the first byte, or -1 when unreadable.
qint64 RangeStart(const QByteArray& contentRange)
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)\\s*$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(contentRange));
    if (!match.hasMatch())
        return -1;
    bool ok = false;
    const qint64 first = match.captured(1).toLongLong(&ok);
    return ok ? first : -1;
}

} // namespace

FileTransfer::FileTransfer(QNetworkAccessManager* networkManager, const DownloadItem& item,
                           const Options& transferOptions, const std::atomic_bool* cancel,
                           QObject* parent)
    : QObject(parent), manager(networkManager), entry(item), options(transferOptions),
      cursor(options.servers, item, options.port), cancelFlag(cancel),
      file(transferOptions.game ? *transferOptions.game : GameInfo())
{
    retryTimer.setSingleShot(true);
    connect(&pace, &PaceWatch::stalled, this, &FileTransfer::stalled);
    connect(&retryTimer, &QTimer::timeout, this, &FileTransfer::request);
    // Bytes held back by the speed cap are read (and the answer ended) as
    // the cap lets them through.
    connect(&throttle, &ThrottledRead::ready, this, [this] {
        if (reply)
            reply->isFinished() ? ended() : receive();
    });
    file.setExpectedSha256(entry.sha256);
    // What the content must be: the row's SHA-256 where there is one.
    const QString expected = entry.sha256.isEmpty() ? entry.crc : entry.sha256;
    info.url = cursor.identity();
    info.digest = expected;
    info.size = entry.size;
    // A partial file can be continued only when the whole file has a digest
    // that covers the spliced result.
    if (expected.isEmpty())
        options.resumable = false;
}

FileTransfer::~FileTransfer()
{
    hashStop->store(true);
    dropReply();
    // Whatever was not stored is kept for the next run when it can be
    // continued (a closed window or a stopped run loses no bytes).
    if (options.resumable)
        file.suspend();
    else
        file.discard();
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
    const quint64 keptBytes =
        options.resumable ? file.partials().keptFor(entry.localPath, info, &kept) : 0;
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
            if (!finishedFlag)
                begin(hashed, kept);
        });
}

void FileTransfer::begin(const Hashed& kept, const PartialInfo& keptInfo)
{
    if (cancelFlag && cancelFlag->load()) {
        QMetaObject::invokeMethod(this, &FileTransfer::cancel, Qt::QueuedConnection);
        return;
    }
    if (options.resumable && kept.ok && kept.digest &&
        file.continueKept(entry.localPath, std::move(*kept.digest), kept.count)) {
        info.etag = keptInfo.etag;
        info.lastModified = keptInfo.lastModified;
    } else if (!file.isUnsafe()) {
        file.open(entry.localPath);
    }
    if (file.isUnsafe()) {
        // A link on the way: nothing is requested for this file.
        const QString reason = file.reason();
        QMetaObject::invokeMethod(
            this, [this, reason] { fail(ItemOutcome::UnsafePath, reason, false); },
            Qt::QueuedConnection);
        return;
    }
    if (cursor.exhausted()) {
        // Every server failed too often in this run: none is asked again.
        const ItemOutcome outcome = options.servers->lastOutcome();
        const QString reason = options.servers->lastReason();
        QMetaObject::invokeMethod(
            this, [this, outcome, reason] { fail(outcome, reason, true); }, Qt::QueuedConnection);
        return;
    }
    if (!enoughSpace())
        return;
    // Bytes kept from an earlier run are told before the transfer starts,
    // so that whoever measures the speed counts only what comes after.
    if (file.received() > 0)
        report(true);
    emit started();
    request();
}

bool FileTransfer::enoughSpace()
{
    if (entry.size < kSpaceCheckFrom || file.received() >= entry.size)
        return true;
    const quint64 missing = entry.size - file.received();
    const qint64 free = DiskSpace::FreeBytesFor(entry.localPath);
    if (free < 0 || quint64(free) >= missing)
        return true;
    const QString reason = DiskSpace::NotEnoughText(missing - quint64(free));
    QMetaObject::invokeMethod(
        this, [this, reason] { fail(ItemOutcome::NotEnoughSpace, reason, true); },
        Qt::QueuedConnection);
    return false;
}

void FileTransfer::request()
{
    if (finishedFlag)
        return;
    if (cancelFlag && cancelFlag->load()) {
        cancel();
        return;
    }
    ++attempt;
    headersTaken = false;
    writing = true;
    announced = -1;
    if (reopen) {
        // The content from the last server was refused and dropped.
        reopen = false;
        file.open(entry.localPath);
        if (file.isUnsafe()) {
            fail(ItemOutcome::UnsafePath, file.reason(), false);
            return;
        }
    }
    const ServerCursor::Target& target = cursor.target();
    QNetworkRequest request =
        RequestRules::MakeRequest(RequestRules::MakeUrl(target.url, target.port));
    rangeAsked = false;
    const bool sameContent = info.url == cursor.identity();
    if (options.resumable && !rangeRefused && file.received() > 0 && sameContent) {
        // Only the rest is asked for. An object's name fixes its content,
        // so any server may send the rest and the digest decides. A path
        // of today is continued only if the file there is still the one
        // the kept bytes came from; otherwise the server sends the whole
        // file and the kept bytes are dropped.
        if (!target.object && info.validator().isEmpty()) {
            file.restart();
        } else {
            request.setRawHeader("Range", "bytes=" + QByteArray::number(file.received()) + "-");
            if (!target.object)
                request.setRawHeader("If-Range", info.validator());
            // Ranges count bytes of the file as stored, not of a
            // compressed form.
            request.setRawHeader("Accept-Encoding", "identity");
            rangeAsked = true;
        }
    } else if (file.received() > 0) {
        file.restart();
    }
    bodyStart = file.received();
    reply = manager->get(request);
    reply->setReadBufferSize(kReadBufferSize);
    connect(reply, &QNetworkReply::readyRead, this, &FileTransfer::receive);
    connect(reply, &QNetworkReply::finished, this, &FileTransfer::ended);
    QNetworkReply* sent = reply;
    connect(reply, &QNetworkReply::errorOccurred, this,
            [this, sent](QNetworkReply::NetworkError error) {
                if (sent == reply && error != QNetworkReply::OperationCanceledError)
                    emit networkError(int(error));
            });
    // The stall rule runs from the first try on and is put off only by
    // bytes of the file: a server that answers every request at once with
    // nothing useful does not keep the transfer alive.
    pace.watch(options.retry.pace(cursor.failover()));
}

void FileTransfer::startOver(const QString& reason)
{
    dropReply();
    rangeRefused = true;
    file.restart();
    retryOrFail(ItemOutcome::TransferFailed, reason);
}

// Looks at the answer's status and headers once, before its body: false
// when the transfer was stopped or restarted here.
bool FileTransfer::takeHeaders()
{
    if (headersTaken)
        return true;
    if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return true; // no answer yet
    headersTaken = true;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 416 && rangeAsked) {
        // The server has no bytes past the kept ones: they are not a piece
        // of the file it serves now. The file starts over.
        startOver(QStringLiteral("the server refused the range asked for (416)"));
        return false;
    }
    writing = status >= 200 && status < 300;
    if (!writing)
        return true; // an error page or a redirect: its body is not the file

    bool lengthOk = false;
    announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&lengthOk);
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!lengthOk || (!encoding.isEmpty() && encoding != "identity"))
        announced = -1;

    if (status == 206 && !rangeAsked && cursor.target().object) {
        // A piece of an object asked for whole is no answer for it, as a
        // redirect is not: its path of today is asked instead.
        dropReply();
        file.restart();
        notFound(QStringLiteral("the server sent a piece of the object, not the object"));
        return false;
    }
    if (status == 206) {
        const qint64 first = RangeStart(reply->rawHeader("Content-Range"));
        if (!rangeAsked || first < 0 || quint64(first) != file.received()) {
            // The piece does not start where the kept bytes end: splicing
            // it would make a file that was never published. Start over;
            // this counts as a try, or a server answering every request so
            // would keep the transfer going for ever.
            startOver(QStringLiteral("the server sent a piece of the file that was not asked for"));
            return false;
        }
    } else if (file.received() > 0) {
        // A 200 carries the whole file: the server ignored the range, or
        // the file changed since the kept bytes arrived.
        file.restart();
        bodyStart = 0;
    }
    info.url = cursor.identity();
    info.etag = reply->rawHeader("ETag");
    info.lastModified = reply->rawHeader("Last-Modified");
    if (options.resumable)
        file.describe(info);
    return true;
}

void FileTransfer::receive()
{
    if (!reply || (sender() != reply && sender() != &throttle) || finishedFlag)
        return;
    if (!takeHeaders())
        return;
    const QByteArray data = throttle.read(reply);
    if (!writing || data.isEmpty())
        return;
    pace.arrived(data.size());
    if (options.limit > 0 && file.received() + quint64(data.size()) > options.limit) {
        // An endless or oversized body would fill the disk: what fits is
        // shown, the rest is refused.
        file.write(data.left(qsizetype(options.limit - file.received())));
        report(true);
        dropReply();
        fail(ItemOutcome::TransferFailed,
             QStringLiteral("the server sent more than the %1 bytes expected").arg(options.limit),
             false);
        return;
    }
    if (!file.write(data)) {
        // The disk refuses the file: fetching the rest would be for nothing.
        report(true);
        dropReply();
        QString reason = file.reason();
        if (file.outcome() == ItemOutcome::NotEnoughSpace)
            reason = DiskSpace::NotEnoughText(qMax(entry.size, file.received()) - file.written());
        fail(file.outcome() == ItemOutcome::NotEnoughSpace ? ItemOutcome::NotEnoughSpace
                                                           : ItemOutcome::CouldNotWrite,
             reason, false);
        return;
    }
    report(false);
}

void FileTransfer::report(bool force)
{
    const quint64 received = file.received();
    if (entry.size > 0) {
        const quint64 percent = ProgressPercent(received, entry.size);
        if (!force && percent == lastPercent)
            return;
        lastPercent = percent;
    } else if (!force && sinceReport.isValid() && sinceReport.elapsed() < kReportIntervalMs) {
        return;
    }
    sinceReport.start();
    emit progress(received, entry.size);
}

void FileTransfer::ended()
{
    if (!reply || (sender() != reply && sender() != &throttle) || finishedFlag)
        return;
    pace.stop();
    if (!takeHeaders())
        return;
    if (reply->bytesAvailable() > 0) {
        receive();
        if (finishedFlag || !reply || throttle.holding())
            return;
    }
    const QNetworkReply::NetworkError error = reply->error();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool succeeded = RequestRules::Succeeded(reply);
    const quint64 bodyBytes = file.received() - bodyStart;
    dropReply();

    if (succeeded && writing) {
        if (announced >= 0 && bodyBytes != quint64(announced)) {
            // The network layer can report a connection closed mid-body as
            // a complete answer; the announced length says otherwise.
            retryOrFail(ItemOutcome::TransferFailed,
                        QStringLiteral("the connection was cut (%1 of %2 bytes)")
                            .arg(bodyBytes)
                            .arg(announced));
            return;
        }
        const QString expected = entry.sha256.isEmpty() ? entry.crc : entry.sha256;
        if (file.finish(true, entry.crc, options.check)) {
            cursor.stored();
            report(true);
            finishedFlag = true;
            hashStop->store(true);
            emit done(ItemOutcome::Stored, QString());
            return;
        }
        ItemOutcome outcome = file.outcome();
        QString reason = file.reason();
        if (outcome == ItemOutcome::NotSigned && !options.signedContent) {
            // Without a key a SHA-256 says only what the publisher put
            // there: a file that differs was damaged on the way.
            outcome = ItemOutcome::DigestMismatch;
            reason = QStringLiteral("damaged in transfer (its digest is not the published one)");
        }
        // Another server may have the right bytes; a row that names no
        // digest at all is no server's fault.
        const bool otherContent =
            outcome == ItemOutcome::NotSigned || outcome == ItemOutcome::DigestMismatch;
        if (otherContent && cursor.failover() && expected != MissingSha256) {
            reopen = true;
            askNext(cursor.failed(outcome, reason), outcome, reason, false);
            return;
        }
        fail(outcome, reason, false);
        return;
    }
    if (succeeded) {
        // A 1xx or other answer without the file.
        fail(ItemOutcome::TransferFailed, QStringLiteral("the server answered %1").arg(status),
             false);
        return;
    }
    if (status >= 300 && status < 400) {
        const QString reason =
            QStringLiteral("the server redirected it elsewhere (%1); redirects are not followed")
                .arg(status);
        // A server that sends elsewhere for an object (a tree that keeps
        // them at another place) may still serve the file's own path.
        if (cursor.target().object)
            notFound(reason);
        else
            fail(ItemOutcome::TransferFailed, reason, false);
        return;
    }
    if (status == 404 || status == 410) {
        notFound(QStringLiteral("not found on the server"));
        return;
    }
    QString reason = RequestRules::FailureText(error, status);
    const RequestRules::Failure failure = RequestRules::Classify(error, status);
    if (failure == RequestRules::Failure::Unreachable) {
        retryOrFail(ItemOutcome::ServerUnreachable, reason);
        return;
    }
    // With several servers a failed secure connection moves on as well.
    const bool tls = cursor.failover() && error == QNetworkReply::SslHandshakeFailedError;
    // A connection closed mid-body is not the server's answer.
    const bool cut = writing && announced >= 0 && bodyBytes < quint64(announced);
    if (cut)
        reason =
            QStringLiteral("the connection was cut (%1 of %2 bytes)").arg(bodyBytes).arg(announced);
    if (failure == RequestRules::Failure::Transient || tls)
        retryOrFail(ItemOutcome::TransferFailed, reason);
    else
        fail(ItemOutcome::TransferFailed, reason, false);
}

void FileTransfer::notFound(const QString& reason)
{
    // An object may be missing where its path of today is not (an older
    // tree), or on a mirror not yet in step.
    const ServerCursor::Next next = cursor.notFound();
    if (next != ServerCursor::Next::GiveUp && !cursor.failover())
        --attempt; // not a failure of the server's availability
    askNext(next, ItemOutcome::NotOnServer, reason, false);
}

void FileTransfer::stalled(PaceWatch::Stall how)
{
    if (!reply || finishedFlag)
        return;
    if (throttle.holding()) {
        // The server sent what waits here; only the speed cap holds it.
        pace.stop();
        pace.watch(options.retry.pace(cursor.failover()));
        return;
    }
    dropReply();
    retryOrFail(ItemOutcome::TransferFailed,
                how == PaceWatch::Stall::Silence
                    ? QStringLiteral("no data arrived for %1 s").arg(pace.rule().windowText())
                    : pace.rule().belowFloorText());
}

void FileTransfer::askNext(ServerCursor::Next next, ItemOutcome outcome, const QString& reason,
                           bool keepPartial)
{
    if (const std::optional<int> delay = ServerCursor::DelayMs(next, options.retry.backoffMs)) {
        retryTimer.start(*delay);
        return;
    }
    fail(outcome, reason, keepPartial);
}

void FileTransfer::retryOrFail(ItemOutcome outcome, const QString& reason)
{
    if (cancelFlag && cancelFlag->load()) {
        cancel();
        return;
    }
    // What arrived is continued by the next request, on the next server
    // or on the same after a pause.
    if (const std::optional<int> delay =
            cursor.retryAfter(outcome, reason, attempt, options.retry)) {
        retryTimer.start(*delay);
        return;
    }
    fail(outcome, reason, true);
}

void FileTransfer::cancel()
{
    hashStop->store(true);
    if (finishedFlag)
        return;
    retryTimer.stop();
    pace.stop();
    dropReply();
    fail(ItemOutcome::Cancelled, QStringLiteral("cancelled"), true);
}

void FileTransfer::fail(ItemOutcome outcome, const QString& reason, bool keepPartial)
{
    if (finishedFlag)
        return;
    finishedFlag = true;
    hashStop->store(true);
    retryTimer.stop();
    pace.stop();
    dropReply();
    if (keepPartial && options.resumable)
        file.suspend();
    else
        file.discard();
    emit done(outcome, reason);
}

void FileTransfer::dropReply()
{
    throttle.stop();
    QNetworkReply* old = reply;
    reply = nullptr;
    RequestRules::Abandon(old, this);
}
