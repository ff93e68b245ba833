#include "download/fetch.h"

#include "library/requestrules.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace {

// Bounds what the network layer buffers for one fetch; the rest waits in
// the socket until what is held has been taken, which is also how the
// speed cap holds a server back. The network thread holds as much again
// on its way to the reply, for each of a dozen fetches at once on a fast
// link while the disk lags: 1 MiB took a first install past 64 MiB.
constexpr qint64 kReadBufferSize = 256 << 10;

QString CutText(quint64 got, qint64 announced)
{
    return QStringLiteral("the connection was cut (%1 of %2 bytes)").arg(got).arg(announced);
}

} // namespace

Fetch::Fetch(QNetworkAccessManager* networkManager, const DownloadItem& item,
             const Options& fetchOptions, FetchSink* fetchSink, const std::atomic_bool* cancel,
             QObject* parent)
    : QObject(parent), manager(networkManager), options(fetchOptions),
      aim(options.servers, item, options.port), sink(fetchSink), cancelFlag(cancel)
{
    retryTimer.setSingleShot(true);
    connect(&pace, &PaceWatch::stalled, this, &Fetch::stalled);
    connect(&retryTimer, &QTimer::timeout, this, &Fetch::request);
    // Bytes held back by the speed cap are read (and the answer ended) as
    // the cap lets them through.
    connect(&throttle, &ThrottledRead::ready, this, [this] {
        if (reply)
            reply->isFinished() ? ended() : receive();
    });
}

Fetch::~Fetch()
{
    dropReply();
}

void Fetch::start()
{
    request();
}

void Fetch::cancel()
{
    end(ItemOutcome::Cancelled, QStringLiteral("cancelled"), true);
}

void Fetch::request()
{
    if (finished)
        return;
    if (cancelFlag && cancelFlag->load()) {
        cancel();
        return;
    }
    if (aim.exhausted()) {
        // Every server failed too often in this run: none is asked again.
        end(options.servers->lastOutcome(), options.servers->lastReason(), true);
        return;
    }
    ++attempt;
    ++sent;
    answered = false;
    body = false;
    announced = -1;
    bodyBytes = 0;
    const ServerCursor::Target& target = aim.target();
    QNetworkRequest request =
        RequestRules::MakeRequest(RequestRules::MakeUrl(target.url, target.port));
    if (options.pipelined)
        request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, true);
    if (!sink->prepare(&request, aim)) {
        end(sink->failureOutcome(), sink->failure(), false);
        return;
    }
    reply = manager->get(request);
    reply->setReadBufferSize(kReadBufferSize);
    connect(reply, &QNetworkReply::readyRead, this, &Fetch::receive);
    connect(reply, &QNetworkReply::finished, this, &Fetch::ended);
    QNetworkReply* asked = reply;
    connect(reply, &QNetworkReply::errorOccurred, this,
            [this, asked](QNetworkReply::NetworkError error) {
                if (asked == reply && error != QNetworkReply::OperationCanceledError)
                    emit networkError(int(error));
            });
    // The stall rule runs from the first try on and is put off only by
    // bytes of the content: a server that answers every request at once
    // with nothing useful does not keep the fetch alive.
    pace.watch(options.retry.pace(aim.failover()));
}

// Shows the answer's status and headers to the sink once, before its body:
// false when the fetch was ended or asked again here.
bool Fetch::takeAnswer()
{
    if (answered)
        return true;
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!code.isValid())
        return true; // no answer yet
    answered = true;
    const FetchSink::Answer answer = sink->answer(*reply, code.toInt(), aim);
    switch (answer.kind) {
    case FetchSink::Answer::Kind::Body: {
        body = true;
        bool lengthOk = false;
        announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&lengthOk);
        const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
        if (!lengthOk || (!encoding.isEmpty() && encoding != "identity"))
            announced = -1;
        return true;
    }
    case FetchSink::Answer::Kind::NoBody:
        return true;
    case FetchSink::Answer::Kind::AskAgain:
        dropReply();
        askAgain();
        return false;
    case FetchSink::Answer::Kind::StartOver:
        // Counts as a try: a server that answers every request so would
        // otherwise keep the fetch going for ever.
        dropReply();
        retryOrFail(ItemOutcome::TransferFailed, answer.reason);
        return false;
    case FetchSink::Answer::Kind::NotFound:
        dropReply();
        notFound(answer.reason);
        return false;
    }
    return true;
}

void Fetch::receive()
{
    if (!reply || (sender() != reply && sender() != &throttle) || finished)
        return;
    if (!takeAnswer())
        return;
    const QByteArray data = throttle.read(reply);
    if (!body || data.isEmpty())
        return;
    pace.arrived(data.size());
    bodyBytes += quint64(data.size());
    const quint64 held = sink->held();
    if (options.limit > 0 && held + quint64(data.size()) > options.limit) {
        // An endless or oversized body would fill the disk or the memory:
        // what fits is shown, the rest is refused.
        sink->write(data.left(qsizetype(options.limit - qMin(options.limit, held))));
        emit arrived(quint64(data.size()));
        dropReply();
        end(ItemOutcome::TransferFailed,
            QStringLiteral("the server sent more than the %1 bytes expected").arg(options.limit),
            false);
        return;
    }
    if (!sink->write(data)) {
        // The sink refuses the bytes (a disk full): the rest would be for
        // nothing.
        emit arrived(quint64(data.size()));
        dropReply();
        end(sink->failureOutcome(), sink->failure(), false);
        return;
    }
    emit arrived(quint64(data.size()));
}

void Fetch::ended()
{
    if (!reply || (sender() != reply && sender() != &throttle) || finished)
        return;
    pace.stop();
    if (!takeAnswer())
        return;
    if (reply->bytesAvailable() > 0) {
        receive();
        if (finished || !reply || throttle.holding())
            return;
    }
    const QNetworkReply::NetworkError error = reply->error();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool succeeded = RequestRules::Succeeded(reply);
    dropReply();

    if (succeeded && body) {
        if (announced >= 0 && bodyBytes != quint64(announced)) {
            // The network layer can report a connection closed mid-body as
            // a complete answer; the announced length says otherwise.
            retryOrFail(ItemOutcome::TransferFailed, CutText(bodyBytes, announced));
            return;
        }
        const FetchSink::Verdict verdict = sink->complete(aim);
        switch (verdict.kind) {
        case FetchSink::Verdict::Kind::Stored:
            aim.stored();
            end(ItemOutcome::Stored, QString(), true);
            return;
        case FetchSink::Verdict::Kind::AskAgain:
            askAgain();
            return;
        case FetchSink::Verdict::Kind::Retry:
            retryOrFail(verdict.outcome, verdict.reason);
            return;
        case FetchSink::Verdict::Kind::OtherBytes:
            if (aim.failover())
                askNext(aim.failed(verdict.outcome, verdict.reason), verdict.outcome,
                        verdict.reason, false);
            else
                end(verdict.outcome, verdict.reason, false);
            return;
        case FetchSink::Verdict::Kind::Fail:
            end(verdict.outcome, verdict.reason, false);
            return;
        }
        return;
    }
    if (succeeded) {
        // A 1xx or other answer without the content.
        end(ItemOutcome::TransferFailed, QStringLiteral("the server answered %1").arg(status),
            false);
        return;
    }
    if (status >= 300 && status < 400) {
        const QString reason =
            QStringLiteral("the server redirected it elsewhere (%1); redirects are not followed")
                .arg(status);
        // A server that sends elsewhere for an object (a tree that keeps
        // them at another place) may still serve the file's own path.
        if (aim.target().object)
            notFound(reason);
        else
            end(ItemOutcome::TransferFailed, reason, false);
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
    const bool tls = aim.failover() && error == QNetworkReply::SslHandshakeFailedError;
    // A connection closed mid-body is not the server's answer.
    if (body && announced >= 0 && bodyBytes < quint64(announced))
        reason = CutText(bodyBytes, announced);
    if (failure == RequestRules::Failure::Transient || tls)
        retryOrFail(ItemOutcome::TransferFailed, reason);
    else
        end(ItemOutcome::TransferFailed, reason, false);
}

void Fetch::notFound(const QString& reason)
{
    // An object may be missing where its path of today is not (an older
    // tree), or on a mirror not yet in step.
    const ServerCursor::Next next = aim.notFound();
    if (next != ServerCursor::Next::GiveUp && !aim.failover())
        --attempt; // not a failure of the server's availability
    askNext(next, ItemOutcome::NotOnServer, reason, false);
}

void Fetch::stalled(PaceWatch::Stall how)
{
    if (!reply || finished)
        return;
    if (throttle.holding()) {
        // The server sent what waits here; only the speed cap holds it.
        pace.stop();
        pace.watch(options.retry.pace(aim.failover()));
        return;
    }
    dropReply();
    retryOrFail(ItemOutcome::TransferFailed,
                how == PaceWatch::Stall::Silence
                    ? QStringLiteral("no data arrived for %1 s").arg(pace.rule().windowText())
                    : pace.rule().belowFloorText());
}

void Fetch::askAgain()
{
    // The sink dropped what it asked for; the same target is asked at once.
    --attempt;
    request();
}

void Fetch::askNext(ServerCursor::Next next, ItemOutcome outcome, const QString& reason, bool keep)
{
    if (const std::optional<int> delay = ServerCursor::DelayMs(next, options.retry.backoffMs)) {
        retryTimer.start(*delay);
        return;
    }
    end(outcome, reason, keep);
}

void Fetch::retryOrFail(ItemOutcome outcome, const QString& reason)
{
    if (finished)
        return;
    if (cancelFlag && cancelFlag->load()) {
        cancel();
        return;
    }
    // What arrived is continued by the next request, on the next server
    // or on the same after a pause.
    if (const std::optional<int> delay = aim.retryAfter(outcome, reason, attempt, options.retry)) {
        retryTimer.start(*delay);
        return;
    }
    end(outcome, reason, true);
}

void Fetch::fail(ItemOutcome outcome, const QString& reason, bool keep)
{
    end(outcome, reason, keep);
}

void Fetch::end(ItemOutcome outcome, const QString& reason, bool keep)
{
    if (finished)
        return;
    finished = true;
    retryTimer.stop();
    pace.stop();
    dropReply();
    if (outcome != ItemOutcome::Stored)
        sink->close(outcome, keep);
    emit done(outcome, reason);
}

void Fetch::dropReply()
{
    throttle.stop();
    QNetworkReply* old = reply;
    reply = nullptr;
    RequestRules::Abandon(old, this);
}
