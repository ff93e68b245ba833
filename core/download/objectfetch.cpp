#include "download/objectfetch.h"

#include "download/chunker.h"
#include "download/digest.h"
#include "library/gamepaths.h"
#include "library/requestrules.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace {

// Bounds what the network layer buffers for one object; the rest waits in
// the socket until what is held has been taken.
constexpr qint64 kReadBufferSize = 1 << 20;

// The largest limit for which a body's room is taken before it arrives: a
// chunk's. An index's limit is far above what one holds.
constexpr qint64 kReserveUpTo = qint64(Chunker::kMaxSize);

// An object has no path of today: it is asked for by its name alone.
DownloadItem ObjectItem(const QString& sha256, const QString& baseUrl)
{
    DownloadItem item;
    item.sha256 = sha256;
    item.serverPath = GamePaths::ObjectServerPath(sha256);
    item.path = item.serverPath;
    item.url = RequestRules::JoinUrl(baseUrl, item.serverPath);
    return item;
}

} // namespace

ObjectFetch::ObjectFetch(QNetworkAccessManager* networkManager, const QString& objectSha256,
                         const Options& fetchOptions, const std::atomic_bool* cancel,
                         QObject* parent)
    : QObject(parent), manager(networkManager), sha256(objectSha256.toLower()),
      options(fetchOptions),
      cursor(options.servers,
             ObjectItem(options.place ? options.place->object : sha256, options.baseUrl),
             options.port),
      cancelFlag(cancel)
{
    retryTimer.setSingleShot(true);
    connect(&pace, &PaceWatch::stalled, this, [this](PaceWatch::Stall how) {
        if (!reply || finished)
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
    });
    connect(&retryTimer, &QTimer::timeout, this, &ObjectFetch::request);
    // Bytes held back by the speed cap are read (and the answer ended) as
    // the cap lets them through.
    connect(&throttle, &ThrottledRead::ready, this, [this] {
        if (reply)
            reply->isFinished() ? ended() : receive();
    });
}

ObjectFetch::~ObjectFetch()
{
    dropReply();
}

void ObjectFetch::start()
{
    QMetaObject::invokeMethod(this, &ObjectFetch::request, Qt::QueuedConnection);
}

void ObjectFetch::cancel()
{
    finish(Result::Cancelled, QStringLiteral("cancelled"));
}

void ObjectFetch::request()
{
    if (finished)
        return;
    if (cancelFlag && cancelFlag->load()) {
        cancel();
        return;
    }
    if (cursor.exhausted()) {
        // Every server failed too often in this run: none is asked again.
        finish(Result::Failed, options.servers->lastReason());
        return;
    }
    ++attempt;
    ++sent;
    data.clear();
    // A chunk's body is at most its length (a few MiB): given its room at
    // once, it is not copied into ever larger buffers as it grows.
    if (options.limit > 0 && options.limit <= kReserveUpTo)
        data.reserve(options.limit);
    over = false;
    const ServerCursor::Target& target = cursor.target();
    QNetworkRequest request =
        RequestRules::MakeRequest(RequestRules::MakeUrl(target.url, target.port));
    // The digest covers the bytes as published, not a compressed form.
    request.setRawHeader("Accept-Encoding", "identity");
    if (options.place) {
        const quint64 first = options.place->offset + quint64(prefix.size());
        const quint64 last = options.place->offset + options.place->length - 1;
        const QByteArray range = QByteArray::number(first) + '-' + QByteArray::number(last);
        request.setRawHeader("Range", "bytes=" + range);
        rangeExpected = "bytes " + range + '/';
    }
    reply = manager->get(request);
    // Bounded, so that what the speed cap holds back stays in the socket.
    reply->setReadBufferSize(kReadBufferSize);
    connect(reply, &QNetworkReply::readyRead, this, &ObjectFetch::receive);
    connect(reply, &QNetworkReply::finished, this, &ObjectFetch::ended);
    pace.stop();
    pace.watch(options.retry.pace(cursor.failover()));
}

void ObjectFetch::receive()
{
    if (!reply || (sender() != reply && sender() != &throttle) || finished)
        return;
    const QByteArray piece = throttle.read(reply);
    pace.arrived(piece.size());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299 || over)
        return; // an error page is not the object
    if (options.place && status != 206) {
        // The whole object (of maybe some GiB) is not the chunk: not read.
        finish(Result::Failed,
               QStringLiteral("the server sent the whole object, not the range asked for"));
        return;
    }
    received += quint64(piece.size());
    if (!piece.isEmpty())
        emit arrived(quint64(piece.size()));
    if (options.limit > 0 && data.size() + piece.size() > options.limit) {
        over = true;
        data.clear();
        dropReply();
        finish(
            Result::Failed,
            QStringLiteral("the server sent more than the %1 bytes expected").arg(options.limit));
        return;
    }
    data.append(piece);
}

void ObjectFetch::ended()
{
    if (!reply || (sender() != reply && sender() != &throttle) || finished)
        return;
    pace.stop();
    if (reply->bytesAvailable() > 0) {
        receive();
        if (finished || !reply || throttle.holding())
            return;
    }
    const QNetworkReply::NetworkError error = reply->error();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool succeeded = RequestRules::Succeeded(reply) && status >= 200 && status <= 299;
    const QByteArray contentRange = reply->rawHeader("Content-Range");
    dropReply();
    if (options.place && (succeeded || status == 416)) {
        pieceEnded(status, contentRange);
        return;
    }
    if (succeeded) {
        Digest digest(Digest::Algorithm::Sha256);
        digest.addData(data);
        if (digest.hex() == sha256) {
            cursor.stored();
            finish(Result::Fetched, QString());
            return;
        }
        // A damaged or wrong body may be a proxy's or a cut connection's
        // doing, or a mirror's that holds other bytes under this name;
        // another try or another server may bring the right bytes.
        data.clear();
        retryOrFail(ItemOutcome::DigestMismatch,
                    QStringLiteral("its SHA-256 is not the one that names it"));
        return;
    }
    if (status >= 300 && status < 400) {
        finish(Result::Failed,
               QStringLiteral("the server redirected it elsewhere (%1); redirects are not followed")
                   .arg(status));
        return;
    }
    if (status == 404 || status == 410) {
        // With mirrors, one not yet in step may lack it: the next is asked.
        askNext(cursor.notFound(), Result::Missing, QStringLiteral("not found on the server"));
        return;
    }
    const RequestRules::Failure failure = RequestRules::Classify(error, status);
    const QString reason = RequestRules::FailureText(error, status);
    if (failure == RequestRules::Failure::Unreachable) {
        retryOrFail(ItemOutcome::ServerUnreachable, reason);
        return;
    }
    // With several servers a failed secure connection moves on as well.
    const bool tls = cursor.failover() && error == QNetworkReply::SslHandshakeFailedError;
    if (failure == RequestRules::Failure::Transient || tls)
        retryOrFail(ItemOutcome::TransferFailed, reason);
    else
        finish(Result::Failed, reason);
}

void ObjectFetch::pieceEnded(int status, const QByteArray& contentRange)
{
    if (status == 416) {
        // Not the object the index was made from (a damaged or foreign
        // one): another try or another server may hold the right one.
        retryOrFail(ItemOutcome::DigestMismatch,
                    QStringLiteral("the object is shorter than the range asked for"));
        return;
    }
    if (status != 206 || !contentRange.startsWith(rangeExpected)) {
        finish(Result::Failed, QStringLiteral("the server did not send the range asked for"));
        return;
    }
    data.prepend(prefix);
    Digest digest(Digest::Algorithm::Sha256);
    digest.addData(data);
    if (digest.hex() != sha256) {
        data.clear();
        if (!prefix.isEmpty()) {
            // The known bytes were not the chunk's start: the whole range is
            // asked for at once, not counted as a failed try.
            prefix.clear();
            --attempt;
            request();
            return;
        }
        retryOrFail(ItemOutcome::DigestMismatch,
                    QStringLiteral("its SHA-256 is not the one that names it"));
        return;
    }
    usedPrefix = quint64(prefix.size());
    cursor.stored();
    finish(Result::Fetched, QString());
}

void ObjectFetch::retryOrFail(ItemOutcome outcome, const QString& reason)
{
    if (finished)
        return;
    if (cancelFlag && cancelFlag->load()) {
        cancel();
        return;
    }
    if (const std::optional<int> delay =
            cursor.retryAfter(outcome, reason, attempt, options.retry)) {
        retryTimer.start(*delay);
        return;
    }
    finish(Result::Failed, reason);
}

void ObjectFetch::askNext(ServerCursor::Next next, Result result, const QString& reason)
{
    if (const std::optional<int> delay = ServerCursor::DelayMs(next, options.retry.backoffMs)) {
        retryTimer.start(*delay);
        return;
    }
    finish(result, reason);
}

void ObjectFetch::finish(Result result, const QString& reason)
{
    if (finished)
        return;
    finished = true;
    retryTimer.stop();
    pace.stop();
    dropReply();
    if (result != Result::Fetched)
        data.clear();
    emit done(result, reason);
}

void ObjectFetch::dropReply()
{
    throttle.stop();
    QNetworkReply* old = reply;
    reply = nullptr;
    RequestRules::Abandon(old, this);
}
