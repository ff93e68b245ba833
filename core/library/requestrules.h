#pragma once

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

// The rules every HTTP transfer of the launcher follows: the URL text is the
// base, "/" and the path, joined as they are; the port always comes from
// the web port setting; one header of our own; a plain GET; no redirect is
// followed. Retrying is the caller's: a download run's transfer retries
// transient failures with back-off or moves on to the next server; the
// library fetch moves on to the next server, and asks once more only when it
// caught a publish between the library and its signature.
namespace RequestRules {

// The URL text of path on the server: base, "/" and path, joined as they
// are (no slash is added or removed, no part is encoded). Every URL the
// launcher asks for is made here.
QString JoinUrl(const QString& base, const QString& path);

// JoinUrl(base, path), parsed tolerantly, with its port replaced by port.
QUrl MakeUrl(const QString& base, const QString& path, int port);

// Replaces the port of an already composed URL text.
QUrl MakeUrl(const QString& urlText, int port);

// The request for url: User-Agent "KEL Vevide", redirects never followed,
// and for https:// the system's trusted certificates plus the extra ones
// set below. Certificate errors are never ignored: they end the transfer.
QNetworkRequest MakeRequest(const QUrl& url);

// Adds the certificates of the PEM file at path (the ca_file setting) to
// those every later request trusts. Returns false and sets error when the
// file cannot be read or holds no certificate; the trusted set is then left
// as it was.
bool TrustCaFile(const QString& path, QString* error);

// Forgets the certificates added by TrustCaFile.
void ClearExtraCertificates();

// What a failed request says about the server, the one table for the
// library fetch and the download run alike.
enum class Failure
{
    Unreachable, // no connection at all (refused, unknown host, timed out, no
                 // network, proxy not there, a network failure Qt does not name)
    Transient,   // the server or the way to it failed this once (a connection
                 // closed mid-answer, a malformed answer, a 5xx): worth another try
    Final,       // the server's answer stands (4xx, a certificate not trusted, no
                 // scheme): asking again brings the same
};
Failure Classify(QNetworkReply::NetworkError error, int httpStatus);

// Classify(error, 0) == Failure::Unreachable.
bool IsUnreachable(QNetworkReply::NetworkError error);

// The words for a failed transfer, the one table for the library fetch and
// the download run: "server unreachable", "not found on the server", ...
// rather than the toolkit's numbers. httpStatus is the answer's status, 0
// when none came. An error Qt does not name (UnknownNetworkError) is a
// network that failed on the way: "server unreachable", as for a refusal.
QString FailureText(QNetworkReply::NetworkError error, int httpStatus);

// Lets go of a reply still in flight: no more of its signals reaches
// receiver, the transfer stops, and the reply is deleted later.
void Abandon(QNetworkReply* reply, QObject* receiver);

// True when the reply delivered the published file: no network error and
// no redirect answer (a redirect is not followed, so its body is never the
// file).
bool Succeeded(const QNetworkReply* reply);

} // namespace RequestRules
