#include "download/objectfetch.h"

#include "download/digest.h"
#include "library/requestrules.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

ObjectFetch::ObjectFetch(QNetworkAccessManager* networkManager, const QString& objectUrl,
                         const QString& objectSha256, const Options& fetchOptions,
                         const std::atomic_bool* cancel, QObject* parent)
    : QObject(parent), manager(networkManager), url(objectUrl), sha256(objectSha256.toLower()),
      options(fetchOptions), cancelFlag(cancel)
{
    stallTimer.setSingleShot(true);
    retryTimer.setSingleShot(true);
    connect(&stallTimer, &QTimer::timeout, this, [this] {
        dropReply();
        retryOrFail(QStringLiteral("no data arrived for %1 s").arg(options.stallMs / 1000));
    });
    connect(&retryTimer, &QTimer::timeout, this, &ObjectFetch::request);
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
    ++attempt;
    data.clear();
    over = false;
    QNetworkRequest request = RequestRules::MakeRequest(RequestRules::MakeUrl(url, options.port));
    // The digest covers the bytes as published, not a compressed form.
    request.setRawHeader("Accept-Encoding", "identity");
    rangeAsked = !prefix.isEmpty();
    if (rangeAsked)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(prefix.size()) + "-");
    reply = manager->get(request);
    connect(reply, &QNetworkReply::readyRead, this, &ObjectFetch::receive);
    connect(reply, &QNetworkReply::finished, this, &ObjectFetch::ended);
    stallTimer.start(options.stallMs);
}

void ObjectFetch::receive()
{
    if (!reply || sender() != reply || finished)
        return;
    stallTimer.start(options.stallMs);
    const QByteArray piece = reply->readAll();
    received += quint64(piece.size());
    if (!piece.isEmpty())
        emit arrived(quint64(piece.size()));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299 || over)
        return; // an error page is not the object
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
    if (!reply || sender() != reply || finished)
        return;
    stallTimer.stop();
    if (reply->bytesAvailable() > 0) {
        receive();
        if (finished || !reply)
            return;
    }
    const QNetworkReply::NetworkError error = reply->error();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool succeeded = RequestRules::Succeeded(reply) && status >= 200 && status <= 299;
    const QByteArray contentRange = reply->rawHeader("Content-Range");
    dropReply();
    if (rangeAsked && (status == 416 || (succeeded && status != 206 && status != 200))) {
        prefix.clear(); // the range was refused: the object is fetched whole
        --attempt;
        request();
        return;
    }
    if (succeeded && rangeAsked) {
        // Only a piece that starts where the known bytes end completes them;
        // a whole object (200) stands on its own.
        const QByteArray start = "bytes " + QByteArray::number(prefix.size()) + "-";
        const bool completes = status == 206 && contentRange.startsWith(start);
        if (completes)
            data.prepend(prefix);
        Digest digest(Digest::Algorithm::Sha256);
        digest.addData(data);
        if ((status == 206 && !completes) || digest.hex() != sha256) {
            // The known bytes were not the object's start, or the server
            // botched the range: fetched whole at once, not counted as a
            // failed try.
            prefix.clear();
            --attempt;
            request();
            return;
        }
        usedPrefix = completes ? quint64(prefix.size()) : 0;
        finish(Result::Fetched, QString());
        return;
    }
    if (succeeded) {
        Digest digest(Digest::Algorithm::Sha256);
        digest.addData(data);
        if (digest.hex() == sha256) {
            finish(Result::Fetched, QString());
            return;
        }
        // A damaged or wrong body may be a proxy's or a cut connection's
        // doing; another try may bring the right bytes.
        data.clear();
        retryOrFail(QStringLiteral("its SHA-256 is not the one that names it"));
        return;
    }
    if (status >= 300 && status < 400) {
        finish(Result::Failed,
               QStringLiteral("the server redirected it elsewhere (%1); redirects are not followed")
                   .arg(status));
        return;
    }
    if (status == 404 || status == 410) {
        finish(Result::Missing, QStringLiteral("not found on the server"));
        return;
    }
    if (RequestRules::IsUnreachable(error)) {
        retryOrFail(QStringLiteral("server unreachable"));
        return;
    }
    const QString reason = status > 0 ? QStringLiteral("the server answered %1").arg(status)
                                      : QStringLiteral("the connection was cut");
    if (status == 0 || status >= 500)
        retryOrFail(reason);
    else
        finish(Result::Failed, reason);
}

void ObjectFetch::retryOrFail(const QString& reason)
{
    if (finished)
        return;
    if (cancelFlag && cancelFlag->load()) {
        cancel();
        return;
    }
    if (attempt < options.attempts) {
        retryTimer.start(options.backoffMs << (attempt - 1));
        return;
    }
    finish(Result::Failed, reason);
}

void ObjectFetch::finish(Result result, const QString& reason)
{
    if (finished)
        return;
    finished = true;
    retryTimer.stop();
    stallTimer.stop();
    dropReply();
    if (result != Result::Fetched)
        data.clear();
    emit done(result, reason);
}

void ObjectFetch::dropReply()
{
    QNetworkReply* old = reply;
    reply = nullptr;
    RequestRules::Abandon(old, this);
}
