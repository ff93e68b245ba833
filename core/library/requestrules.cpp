#include "library/requestrules.h"

#include <QNetworkAccessManager>

namespace RequestRules {

QString JoinUrl(const QString& base, const QString& path)
{
    return base + QLatin1Char('/') + path;
}

QUrl MakeUrl(const QString& base, const QString& path, int port)
{
    return MakeUrl(JoinUrl(base, path), port);
}

QUrl MakeUrl(const QString& urlText, int port)
{
    QUrl url(urlText, QUrl::TolerantMode);
    url.setPort(port);
    return url;
}

QNetworkRequest MakeRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", "KEL Vevide");
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    return request;
}

QNetworkReply* Get(QNetworkAccessManager& manager, const QUrl& url)
{
    return manager.get(MakeRequest(url));
}

bool Succeeded(const QNetworkReply* reply)
{
    if (reply->error() != QNetworkReply::NoError)
        return false;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status < 300 || status >= 400;
}

} // namespace RequestRules
