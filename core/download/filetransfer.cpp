#include "download/filetransfer.h"

#include "download/progress.h"
#include "library/requestrules.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>

namespace Outcomes {

QString Words(ItemOutcome outcome)
{
    switch (outcome) {
    case ItemOutcome::Verified:
        return QStringLiteral("verified");
    case ItemOutcome::Stored:
        return QStringLiteral("downloaded");
    case ItemOutcome::NotOnServer:
        return QStringLiteral("not found on the server");
    case ItemOutcome::ServerUnreachable:
        return QStringLiteral("server unreachable");
    case ItemOutcome::TransferFailed:
        return QStringLiteral("transfer failed");
    case ItemOutcome::DigestMismatch:
        return QStringLiteral("damaged in transfer");
    case ItemOutcome::CouldNotWrite:
        return QStringLiteral("could not be written");
    case ItemOutcome::UnsafePath:
        return QStringLiteral("refused because of a link in the game folder");
    case ItemOutcome::NoServer:
        return QStringLiteral("no server address known");
    case ItemOutcome::Cancelled:
        return QStringLiteral("cancelled");
    }
    return QString();
}

} // namespace Outcomes

namespace {

// Bounds what the network layer buffers for one transfer; the rest waits in
// the socket until what is held has been written.
constexpr qint64 kReadBufferSize = 1 << 20;

// The line of a file is rewritten when its percentage changes, and at most
// this often when its size is unknown.
constexpr qint64 kReportIntervalMs = 100;

// Failures that a later try may not repeat: the server or the way to it
// was briefly unavailable.
bool IsTransient(QNetworkReply::NetworkError error, int status)
{
    if (status >= 500 && status <= 599)
        return true;
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return true;
    default:
        return false;
    }
}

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
      cancelFlag(cancel)
{
    stallTimer.setSingleShot(true);
    retryTimer.setSingleShot(true);
    connect(&stallTimer, &QTimer::timeout, this, &FileTransfer::stalled);
    connect(&retryTimer, &QTimer::timeout, this, &FileTransfer::request);
    file.setGame(options.game);
    file.setExpectedSha256(entry.sha256);
    // What the content must be: the signed SHA-256 where there is one.
    const QString expected = entry.sha256.isEmpty() ? entry.crc : entry.sha256;
    info.url = entry.url;
    info.crc = expected;
    info.size = entry.size;
    // A partial file can be continued only when the whole file has a digest
    // that covers the spliced result.
    if (expected.isEmpty())
        options.resumable = false;
}

FileTransfer::~FileTransfer()
{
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
    if (options.resumable) {
        PartialInfo kept;
        if (file.resume(entry.localPath, info, cancelFlag, &kept) > 0) {
            info.etag = kept.etag;
            info.lastModified = kept.lastModified;
        }
    } else
        file.open(entry.localPath);
    // done() always comes from the event loop, so the caller's bookkeeping
    // is complete before it arrives.
    if (cancelFlag && cancelFlag->load()) {
        QMetaObject::invokeMethod(this, &FileTransfer::cancel, Qt::QueuedConnection);
        return;
    }
    if (file.isRefused()) {
        // A link on the way: nothing is requested for this file.
        const QString reason = file.reason();
        QMetaObject::invokeMethod(
            this, [this, reason] { fail(ItemOutcome::UnsafePath, reason, false); },
            Qt::QueuedConnection);
        return;
    }
    // Bytes kept from an earlier run are told before the transfer starts,
    // so that whoever measures the speed counts only what comes after.
    if (file.received() > 0)
        report(true);
    emit started();
    request();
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
    QNetworkRequest request =
        RequestRules::MakeRequest(RequestRules::MakeUrl(entry.url, options.port));
    rangeAsked = false;
    if (options.resumable && !rangeRefused && file.received() > 0) {
        // Only the rest is asked for, and only if the file on the server is
        // still the one the kept bytes came from; otherwise the server
        // sends the whole file and the kept bytes are dropped.
        PartialInfo kept = info;
        if (kept.validator().isEmpty()) {
            file.restart();
        } else {
            request.setRawHeader("Range", "bytes=" + QByteArray::number(file.received()) + "-");
            request.setRawHeader("If-Range", kept.validator());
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
    stallTimer.start(options.stallMs);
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
    writing = status >= 200 && status < 300;
    if (!writing)
        return true; // an error page or a redirect: its body is not the file

    bool lengthOk = false;
    announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&lengthOk);
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!lengthOk || (!encoding.isEmpty() && encoding != "identity"))
        announced = -1;

    if (status == 206) {
        const qint64 first = RangeStart(reply->rawHeader("Content-Range"));
        if (!rangeAsked || first < 0 || quint64(first) != file.received()) {
            // The piece does not start where the kept bytes end: splicing
            // it would make a file that was never published. Start over.
            dropReply();
            rangeRefused = true;
            file.restart();
            --attempt; // not a failure of the server's availability
            request();
            return false;
        }
    } else if (file.received() > 0) {
        // A 200 carries the whole file: the server ignored the range, or
        // the file changed since the kept bytes arrived.
        file.restart();
        bodyStart = 0;
    }
    info.etag = reply->rawHeader("ETag");
    info.lastModified = reply->rawHeader("Last-Modified");
    if (options.resumable)
        file.describe(info);
    return true;
}

void FileTransfer::receive()
{
    if (!reply || sender() != reply || finishedFlag)
        return;
    stallTimer.start(options.stallMs);
    if (!takeHeaders())
        return;
    const QByteArray data = reply->readAll();
    if (!writing || data.isEmpty())
        return;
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
        fail(ItemOutcome::CouldNotWrite, file.reason(), false);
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
    if (!reply || sender() != reply || finishedFlag)
        return;
    stallTimer.stop();
    if (!takeHeaders())
        return;
    if (reply->bytesAvailable() > 0) {
        receive();
        if (finishedFlag || !reply)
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
        if (file.finish(true, entry.crc, options.check)) {
            report(true);
            finishedFlag = true;
            emit done(ItemOutcome::Stored, QString());
            return;
        }
        const bool damaged = file.reason().startsWith(QLatin1String("damaged")) ||
                             file.reason().startsWith(QLatin1String("the manifest"));
        fail(damaged ? ItemOutcome::DigestMismatch : ItemOutcome::CouldNotWrite, file.reason(),
             false);
        return;
    }
    if (succeeded) {
        // A 1xx or other answer without the file.
        fail(ItemOutcome::TransferFailed, QStringLiteral("the server answered %1").arg(status),
             false);
        return;
    }
    if (status >= 300 && status < 400) {
        fail(ItemOutcome::TransferFailed,
             QStringLiteral("the server redirected it elsewhere (%1); redirects are not followed")
                 .arg(status),
             false);
        return;
    }
    if (status == 404 || status == 410) {
        fail(ItemOutcome::NotOnServer, QStringLiteral("not found on the server"), false);
        return;
    }
    if (RequestRules::IsUnreachable(error)) {
        retryOrFail(ItemOutcome::ServerUnreachable, QStringLiteral("server unreachable"));
        return;
    }
    const QString reason = status > 0 ? QStringLiteral("the server answered %1").arg(status)
                                      : QStringLiteral("the connection was cut");
    if (IsTransient(error, status))
        retryOrFail(ItemOutcome::TransferFailed, reason);
    else
        fail(ItemOutcome::TransferFailed, reason, false);
}

void FileTransfer::stalled()
{
    if (!reply || finishedFlag)
        return;
    dropReply();
    retryOrFail(ItemOutcome::TransferFailed,
                QStringLiteral("no data arrived for %1 s").arg(options.stallMs / 1000));
}

void FileTransfer::retryOrFail(ItemOutcome outcome, const QString& reason)
{
    if (cancelFlag && cancelFlag->load()) {
        cancel();
        return;
    }
    if (attempt < options.attempts) {
        // Continue from what arrived, after a pause that grows with each
        // try so a struggling server is not hammered.
        retryTimer.start(options.backoffMs << (attempt - 1));
        return;
    }
    fail(outcome, reason, true);
}

void FileTransfer::cancel()
{
    if (finishedFlag)
        return;
    retryTimer.stop();
    stallTimer.stop();
    dropReply();
    fail(ItemOutcome::Cancelled, QStringLiteral("cancelled"), true);
}

void FileTransfer::fail(ItemOutcome outcome, const QString& reason, bool keepPartial)
{
    if (finishedFlag)
        return;
    finishedFlag = true;
    retryTimer.stop();
    stallTimer.stop();
    dropReply();
    if (keepPartial && options.resumable)
        file.suspend();
    else
        file.discard();
    emit done(outcome, reason);
}

void FileTransfer::dropReply()
{
    if (!reply)
        return;
    QNetworkReply* old = reply;
    reply = nullptr;
    old->disconnect(this);
    old->abort();
    old->deleteLater();
}
