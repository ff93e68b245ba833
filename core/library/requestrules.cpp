/*
 * Makes the launcher's HTTP requests and judges how they ended. MakeUrl and MakeRequest lead from
 * base, path and port to a request; Succeeded, Classify and FailureText work from the error and
 * status that come back. The extra certificates are shared behind a mutex: TrustCaFile adds to
 * them, ClearExtraCertificates empties them, and MakeRequest reads them, so a change reaches only
 * requests made after it.
 */
#include "library/requestrules.h"

#include <QFile>
#include <QMutex>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace RequestRules {

QString JoinUrl(const QString& base, const QString& path)
{
    return base + QLatin1Char('/') + path;
}

namespace {

QMutex extraMutex;
QList<QSslCertificate> extraCertificates;

// Returns a copy made under the lock, so MakeRequest can use the list without holding the mutex.
QList<QSslCertificate> extras()
{
    QMutexLocker lock(&extraMutex);
    return extraCertificates;
}

} // namespace

// error must point to a string, since both failure paths write to it.
bool TrustCaFile(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    // Reading and parsing happen before the lock is taken, so a slow disk does not hold up a
    // request being made in another thread.
    const QList<QSslCertificate> found = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (found.isEmpty()) {
        *error = QStringLiteral("%1: no PEM certificate in it").arg(path);
        return false;
    }
    QMutexLocker lock(&extraMutex);
    extraCertificates += found;
    return true;
}

void ClearExtraCertificates()
{
    QMutexLocker lock(&extraMutex);
    extraCertificates.clear();
}

// The error code decides first, and the status counts only for codes not listed here. An unlisted
// error with status 502 is Transient, with 404 or 0 it is Final. NoError with status 0 also gives
// Final, so the result means something only for a request that failed.
Failure Classify(QNetworkReply::NetworkError error, int httpStatus)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::UnknownNetworkError:
        return Failure::Unreachable;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProtocolFailure: // a malformed answer, as a proxy's hiccup gives
    case QNetworkReply::InternalServerError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return Failure::Transient;
    default:
        break;
    }
    return httpStatus >= 500 && httpStatus <= 599 ? Failure::Transient : Failure::Final;
}

bool IsUnreachable(QNetworkReply::NetworkError error)
{
    // Status 0 is enough here, because the status only chooses between Transient and Final.
    return Classify(error, 0) == Failure::Unreachable;
}

QString FailureText(QNetworkReply::NetworkError error, int httpStatus)
{
    // Asked first because the switch below has no words for these errors; they would otherwise end
    // as a bare status or the general text.
    if (IsUnreachable(error))
        return QStringLiteral("server unreachable");
    switch (error) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
        return QStringLiteral("the connection was closed before the whole file arrived");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("the server's certificate is not trusted");
    case QNetworkReply::ContentNotFoundError:
        return QStringLiteral("not found on the server");
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::AuthenticationRequiredError:
        return QStringLiteral("access refused by the server");
    case QNetworkReply::ProtocolUnknownError:
        return QStringLiteral("the server address names no http:// or https:// scheme");
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("the transfer was stopped");
    default:
        break;
    }
    // Reached by errors without words of their own: status 503 is named in the text, while status
    // 0 falls through to the general line.
    if (httpStatus >= 400)
        return QStringLiteral("the server answered with error %1").arg(httpStatus);
    return QStringLiteral("the transfer failed");
}

QUrl MakeUrl(const QString& base, const QString& path, int port)
{
    return MakeUrl(JoinUrl(base, path), port);
}

QUrl MakeUrl(const QString& urlText, int port)
{
    // Tolerant parsing encodes a stray blank in the path instead of making the whole URL invalid.
    QUrl url(urlText, QUrl::TolerantMode);
    // Replaces a port already in the text: ":8080" with port 90 ends up as 90.
    url.setPort(port);
    return url;
}

QNetworkRequest MakeRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", "KEL Vevide");
    // A redirect answer then comes back as the reply itself, without a network error, which is why
    // Succeeded also looks at the status.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    const QList<QSslCertificate> added = extras();
    if (!added.isEmpty() && url.scheme() == QLatin1String("https")) {
        // Starting from the default configuration keeps its certificates and adds the extra ones
        // for this request alone.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(added);
        request.setSslConfiguration(tls);
    }
    return request;
}

void Abandon(QNetworkReply* reply, QObject* receiver)
{
    if (!reply)
        return;
    // Disconnecting must come first: abort() emits finished() at once, and receiver would handle a
    // reply it has already given up. deleteLater() allows the call from one of the reply's own
    // slots.
    reply->disconnect(receiver);
    reply->abort();
    reply->deleteLater();
}

bool Succeeded(const QNetworkReply* reply)
{
    if (reply->error() != QNetworkReply::NoError)
        return false;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Refuses 300 to 399, so a 304 is no success here either. A reply without a status reads as 0
    // and passes.
    return status < 300 || status >= 400;
}

} // namespace RequestRules
