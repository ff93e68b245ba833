/*
 * Splits a typed server address into a URL without a port and the port itself, or names what is
 * wrong with it. FromTyped settles the scheme, takes the port off the authority and checks that a
 * host is left; the first problem ends it with url still empty. ProblemText turns that problem
 * into a sentence for the player.
 */
#include "library/serveraddress.h"

#include <QRegularExpression>

namespace ServerAddress {

Entered FromTyped(const QString& typed)
{
    Entered entered;
    QString text = typed.trimmed();
    if (text.isEmpty()) {
        entered.problem = Entered::Problem::Empty;
        return entered;
    }
    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*)://"));
    const QRegularExpressionMatch match = scheme.match(text);
    // Only a name followed by "://" counts as a scheme, so "host:8080" is read as a host with a
    // port.
    if (!match.hasMatch()) {
        text.prepend(QStringLiteral("http://"));
        entered.schemeAdded = true;
    } else {
        const QString name = match.captured(1).toLower();
        if (name != QLatin1String("http") && name != QLatin1String("https")) {
            entered.problem = Entered::Problem::NotHttp;
            return entered;
        }
        entered.https = name == QLatin1String("https");
    }
    // The authority runs from after "://" to the first "/", "?" or "#"; a
    // port is the digits after its last ":" that stands after any "]" of an
    // IPv6 address and after any user part.
    const qsizetype start = text.indexOf(QStringLiteral("://")) + 3;
    qsizetype end = start;
    while (end < text.size() && text.at(end) != QLatin1Char('/') &&
           text.at(end) != QLatin1Char('?') && text.at(end) != QLatin1Char('#'))
        ++end;
    const QString authority = text.mid(start, end - start);
    // Without an "@" lastIndexOf gives -1, and adding 1 makes the host start at 0.
    const qsizetype hostStart = authority.lastIndexOf(QLatin1Char('@')) + 1;
    const qsizetype bracket = authority.lastIndexOf(QLatin1Char(']'));
    const qsizetype colon = authority.lastIndexOf(QLatin1Char(':'));
    QString host = authority.mid(hostStart);
    // A colon before hostStart belongs to the user part, and one before the bracket to the IPv6
    // address; neither starts a port.
    if (colon >= hostStart && colon > bracket) {
        const QString digits = authority.mid(colon + 1);
        host = authority.mid(hostStart, colon - hostStart);
        bool ok = false;
        const int port = digits.toInt(&ok);
        // toInt takes a sign and blanks; a port is digits alone.
        static const QRegularExpression onlyDigits(QStringLiteral("^[0-9]{1,5}$"));
        // A colon with nothing after it fails too, since empty text is no number.
        if (!ok || !onlyDigits.match(digits).hasMatch() || port < 1 || port > 65535) {
            entered.problem = Entered::Problem::PortInvalid;
            return entered;
        }
        entered.port = port;
        // colon counts from the start of the authority, so start is added to find it in text. Only
        // the colon and the digits go; a path after them stays.
        text.remove(start + colon, end - (start + colon));
    }
    // Checked after the port is cut off, so ":8080" alone is found to name no host.
    if (host.isEmpty() || host == QLatin1String("[]")) {
        entered.problem = Entered::Problem::NoHost;
        return entered;
    }
    entered.url = text;
    return entered;
}

QString ProblemText(const Entered& entered, const QString& typed)
{
    const QString shown = typed.trimmed();
    switch (entered.problem) {
    case Entered::Problem::Empty:
        return QStringLiteral("Enter the address of the game server.");
    case Entered::Problem::NotHttp:
        return QStringLiteral("The server address %1 is no http:// or https:// address.")
            .arg(shown);
    case Entered::Problem::NoHost:
        return QStringLiteral("The server address %1 names no server.").arg(shown);
    case Entered::Problem::PortInvalid:
        return QStringLiteral("The port in the server address %1 is not a number from 1 to "
                              "65535.")
            .arg(shown);
    case Entered::Problem::None:
        break;
    }
    return QString();
}

} // namespace ServerAddress
