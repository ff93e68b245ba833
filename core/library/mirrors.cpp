/*
 * Builds the list of servers in the order they are asked. FromSettings takes the configured URL
 * and port as they stand, then adds the mirrors that Parse accepts and that are not listed yet.
 */
#include "library/mirrors.h"

#include <QUrl>

namespace Mirrors {

QString Server::label() const
{
    return base + QStringLiteral(" (port %1)").arg(port);
}

QList<Server> Parse(const QString& text, QStringList* rejected)
{
    QList<Server> servers;
    const QStringList entries = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& raw : entries) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty())
            continue;
        const QUrl url(entry, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || url.host().isEmpty() ||
            (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
            if (rejected)
                rejected->append(entry);
            continue;
        }
        Server server;
        // The text is kept as typed, less its trailing slashes, because JoinUrl puts its own "/"
        // before the path.
        server.base = entry;
        while (server.base.endsWith(QLatin1Char('/')))
            server.base.chop(1);
        // A port written in the URL wins; otherwise https gives 443 and http gives 80.
        server.port = url.port(scheme == QLatin1String("https") ? 443 : 80);
        servers.append(server);
    }
    return servers;
}

QList<Server> FromSettings(const PortalSettings& settings, QStringList* rejected)
{
    QList<Server> servers;
    Server first;
    first.base = QString::fromStdString(settings.strWebUrl);
    first.port = settings.nWebPort;
    servers.append(first);
    for (const Server& mirror : Parse(QString::fromStdString(settings.strMirrors), rejected)) {
        bool seen = false;
        // Base text and port must both match. The text is compared as it stands, so hosts that
        // differ only in letter case count as two servers.
        for (const Server& known : std::as_const(servers))
            seen = seen || (known.base == mirror.base && known.port == mirror.port);
        if (!seen)
            servers.append(mirror);
    }
    return servers;
}

} // namespace Mirrors
