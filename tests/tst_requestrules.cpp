/*
 * Checks the rules for fetching a file over HTTP: how a URL is put together, what the request
 * carries, which replies count as a success, and what a failure is called. The first three tests
 * go over a real connection: they build a URL with MakeUrl, send it through fetch, then compare
 * both the reply and what the local test server recorded. The last test needs no network, because
 * it hands error codes and statuses straight to FailureText, Classify and IsUnreachable. Each
 * networked test sets up its own server and manager, so no request counts carry over from one row
 * to the next.
 */
#include "library/requestrules.h"
#include "support/httpserver.h"

#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

namespace {

// A port on 127.0.0.1 that nothing listens on.
// Sends the GET by the rules and waits until the reply has finished.
QNetworkReply* fetch(QNetworkAccessManager& manager, const QUrl& url)
{
    QNetworkReply* reply = manager.get(RequestRules::MakeRequest(url));
    // A reply that has already finished will not emit the signal again, so waiting for it would
    // use up the whole 20 seconds.
    if (!reply->isFinished()) {
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // The result of wait is dropped: after 20 seconds the reply is returned even if it is
        // still running, so a caller that cares has to check isFinished itself.
        finished.wait(20000);
    }
    return reply;
}

} // namespace

class TestRequestRules : public QObject
{
    Q_OBJECT

private slots:
    // The URL text is base, "/" and path exactly; the port always comes
    // from the web port setting; the request carries one User-Agent.
    void onTheWire_data()
    {
        QTest::addColumn<QString>("base"); // %1: a port nothing listens on
        QTest::addColumn<QString>("path");
        // urlPath is what the QUrl holds and target is what the server sees on the request line;
        // they are separate columns because a leading "//" differs between the two.
        QTest::addColumn<QString>("urlPath");
        QTest::addColumn<QByteArray>("target");

        // Qt's HTTP layer sends a leading "//" of the path as one "/" (it
        // normalises the path it puts on the request line); the URL keeps
        // both, and a "//" further in reaches the server as it is.
        QTest::newRow("plain") << "http://127.0.0.1"
                               << "library.db"
                               << "/library.db" << QByteArray("/library.db");
        QTest::newRow("trailing slash kept") << "http://127.0.0.1/"
                                             << "library.db"
                                             << "//library.db" << QByteArray("/library.db");
        // A port left over from the base would lead to a closed port and fail the fetch, so this
        // row passes only if MakeUrl puts the server's port in its place.
        QTest::newRow("port in base replaced") << "http://127.0.0.1:%1"
                                               << "library.db"
                                               << "/library.db" << QByteArray("/library.db");
        QTest::newRow("port in base and trailing slash")
            << "http://127.0.0.1:%1/"
            << "library.db"
            << "//library.db" << QByteArray("/library.db");
        QTest::newRow("base with folder")
            << "http://127.0.0.1/pub"
            << "nick/patch.db"
            << "/pub/nick/patch.db" << QByteArray("/pub/nick/patch.db");
        QTest::newRow("folder with trailing slash")
            << "http://127.0.0.1:%1/pub/"
            << "nick/data/a.pak"
            << "/pub//nick/data/a.pak" << QByteArray("/pub//nick/data/a.pak");
    }
    void onTheWire()
    {
        QFETCH(QString, base);
        QFETCH(QString, path);
        QFETCH(QString, urlPath);
        QFETCH(QByteArray, target);

        TestHttpServer server;
        // The fixture, like most servers, reads runs of slashes as one.
        QString key = QString::fromLatin1(target);
        // For example, "/pub//nick/data/a.pak" becomes "/pub/nick/data/a.pak", and mid(1) then
        // drops the first slash because files are registered without one.
        key.replace(QRegularExpression(QStringLiteral("/+")), QStringLiteral("/"));
        server.setFile(key.mid(1), "published bytes");
        // Only some rows hold the placeholder, and QString::arg prints a warning when there is
        // none to fill.
        if (base.contains(QLatin1String("%1")))
            base = base.arg(ClosedPort());

        const QUrl url = RequestRules::MakeUrl(base, path, server.port());
        QCOMPARE(url.path(), urlPath);
        QCOMPARE(url.port(), int(server.port()));
        QNetworkAccessManager manager;
        QNetworkReply* reply = fetch(manager, url);
        // A failed check returns from the test at once and skips the delete below; the reply is
        // then destroyed with the manager, which is its parent.
        QVERIFY2(RequestRules::Succeeded(reply), qPrintable(reply->errorString()));
        QCOMPARE(reply->readAll(), QByteArray("published bytes"));
        delete reply;

        const QList<TestHttpServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        QCOMPARE(requests[0].target, target);
        // Counted by hand because header() gives back a single value and would not reveal a second
        // User-Agent. Names are compared without case, as HTTP header names are.
        int userAgents = 0;
        for (const auto& header : requests[0].headers)
            if (header.first.compare("User-Agent", Qt::CaseInsensitive) == 0)
                ++userAgents;
        QCOMPARE(userAgents, 1);
        QCOMPARE(requests[0].header("User-Agent"), QByteArray("KEL Vevide"));
    }

    // A base without scheme names no server; nothing is added to it.
    void noScheme()
    {
        TestHttpServer server;
        server.setFile(QStringLiteral("library.db"), "bytes");
        const QUrl url = RequestRules::MakeUrl(QStringLiteral("127.0.0.1"),
                                               QStringLiteral("library.db"), server.port());
        QVERIFY(url.scheme().isEmpty());
        QNetworkAccessManager manager;
        QNetworkReply* reply = fetch(manager, url);
        QVERIFY(!RequestRules::Succeeded(reply));
        delete reply;
        // The server does hold library.db, so zero requests shows that the fetch failed on the
        // client's side and not through a missing file.
        QCOMPARE(server.requests().size(), 0);
    }

    // Only a plain answer with the file counts; every error and every
    // redirect fails, and no redirect is followed, wherever it points.
    void outcome_data()
    {
        QTest::addColumn<QString>("kind");
        // Read only by the "status" and redirect kinds; in the other rows the number has no
        // effect.
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("succeeded");

        QTest::newRow("file") << "file" << 200 << true;
        // An empty body is still a success, so a length of zero must not be taken for a failure.
        QTest::newRow("empty file") << "empty" << 200 << true;
        QTest::newRow("404") << "status" << 404 << false;
        QTest::newRow("503") << "status" << 503 << false;
        QTest::newRow("cut connection") << "cut" << 0 << false;
        QTest::newRow("closed without answer") << "close" << 0 << false;
        QTest::newRow("unreachable") << "unreachable" << 0 << false;
        QTest::newRow("redirect 301") << "redirect" << 301 << false;
        QTest::newRow("redirect 302") << "redirect" << 302 << false;
        QTest::newRow("redirect 303") << "redirect" << 303 << false;
        QTest::newRow("redirect 307") << "redirect" << 307 << false;
        QTest::newRow("redirect 308") << "redirect" << 308 << false;
        QTest::newRow("redirect, same server") << "redirect same" << 302 << false;
    }
    void outcome()
    {
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(bool, succeeded);

        TestHttpServer server;
        TestHttpServer elsewhere;
        // Both possible redirect targets really exist, so a redirect that was followed would find
        // a file and show up in the request counts at the end.
        elsewhere.setFile(QStringLiteral("library.db"), "other bytes");
        server.setFile(QStringLiteral("moved.db"), "moved bytes");
        const QString path = QStringLiteral("library.db");
        const QByteArray body(5000, 'b');
        // "unreachable" swaps this port for a closed one. That is enough even though the base
        // comes from the running server, since MakeUrl takes the port from its last argument.
        quint16 port = server.port();
        if (kind == "file")
            server.setFile(path, body);
        else if (kind == "empty")
            server.setFile(path, QByteArray());
        else if (kind == "status")
            server.setStatus(path, status, "<html>error page</html>");
        else if (kind == "cut")
            server.setCutAfter(path, body, 1000);
        else if (kind == "close")
            server.setCloseAtOnce(path);
        else if (kind == "unreachable")
            port = ClosedPort();
        else if (kind == "redirect")
            server.setRedirect(path, elsewhere.baseUrl() + QStringLiteral("/library.db"), status);
        else if (kind == "redirect same")
            server.setRedirect(path, QStringLiteral("/moved.db"), status);

        QNetworkAccessManager manager;
        QNetworkReply* reply = fetch(manager, RequestRules::MakeUrl(server.baseUrl(), path, port));
        // Tells a real failure from a fetch that merely ran into the 20 second limit, which could
        // otherwise pass in the rows that expect no success.
        QVERIFY(reply->isFinished());
        QCOMPARE(RequestRules::Succeeded(reply), succeeded);
        delete reply;
        QCOMPARE(elsewhere.requests().size(), 0);
        QCOMPARE(server.requestCount(QStringLiteral("moved.db")), 0);
    }

    // One table of words for failed transfers, for the library fetch and
    // the download run alike.
    void failureText_data()
    {
        QTest::addColumn<int>("error");
        // 0 stands for a transfer that ended without an HTTP status.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        // What the failure says about the server: U unreachable, T transient
        // (worth another try), F final.
        QTest::addColumn<QString>("kind");
        QTest::newRow("refused") << int(QNetworkReply::ConnectionRefusedError) << 0
                                 << "server unreachable"
                                 << "U";
        QTest::newRow("unknown host")
            << int(QNetworkReply::HostNotFoundError) << 0 << "server unreachable"
            << "U";
        QTest::newRow("unnamed network failure")
            << int(QNetworkReply::UnknownNetworkError) << 0 << "server unreachable"
            << "U";
        // A status of 200 does not make this a success: the error code decides, and the text
        // speaks of the closed connection, not of the status.
        QTest::newRow("cut") << int(QNetworkReply::RemoteHostClosedError) << 200
                             << "the connection was closed before the whole file arrived"
                             << "T";
        QTest::newRow("certificate") << int(QNetworkReply::SslHandshakeFailedError) << 0
                                     << "the server's certificate is not trusted"
                                     << "F";
        QTest::newRow("404") << int(QNetworkReply::ContentNotFoundError) << 404
                             << "not found on the server"
                             << "F";
        QTest::newRow("403") << int(QNetworkReply::ContentAccessDenied) << 403
                             << "access refused by the server"
                             << "F";
        QTest::newRow("no scheme") << int(QNetworkReply::ProtocolUnknownError) << 0
                                   << "the server address names no http:// or https:// scheme"
                                   << "F";
        QTest::newRow("503") << int(QNetworkReply::ServiceUnavailableError) << 503
                             << "the server answered with error 503"
                             << "T";
        // The error code is a general one here, so the number in the text has to come from the
        // status. Compare 502 below: also a general code, but T where this one is F.
        QTest::newRow("418, unnamed") << int(QNetworkReply::UnknownContentError) << 418
                                      << "the server answered with error 418"
                                      << "F";
        QTest::newRow("stopped") << int(QNetworkReply::OperationCanceledError) << 0
                                 << "the transfer was stopped"
                                 << "F";
        QTest::newRow("other, no status")
            << int(QNetworkReply::ProtocolFailure) << 0 << "the transfer failed"
            << "T";
        QTest::newRow("502, unnamed")
            << int(QNetworkReply::UnknownServerError) << 502 << "the server answered with error 502"
            << "T";
        // The status passed in is 0, so the text carries no number. A proxy timeout counts as T
        // and not as U, so IsUnreachable must be false for it.
        QTest::newRow("504 from a proxy")
            << int(QNetworkReply::ProxyTimeoutError) << 0 << "the transfer failed"
            << "T";
    }
    void failureText()
    {
        QFETCH(int, error);
        QFETCH(int, status);
        QFETCH(QString, text);
        QFETCH(QString, kind);
        const auto code = QNetworkReply::NetworkError(error);
        QCOMPARE(RequestRules::FailureText(code, status), text);
        const RequestRules::Failure failure = RequestRules::Classify(code, status);
        // Whatever is neither Unreachable nor Transient ends up as "F", so a further Failure value
        // would also pass as final here.
        const QString found = failure == RequestRules::Failure::Unreachable ? QStringLiteral("U")
                              : failure == RequestRules::Failure::Transient ? QStringLiteral("T")
                                                                            : QStringLiteral("F");
        QCOMPARE(found, kind);
        // IsUnreachable sees only the error code, yet it has to agree with Classify in every row:
        // true for U, false for T and F.
        QCOMPARE(RequestRules::IsUnreachable(code), kind == QLatin1String("U"));
    }
};

// Runs on a QCoreApplication, which gives the network classes their event loop without needing a
// display.
QTEST_GUILESS_MAIN(TestRequestRules)
#include "tst_requestrules.moc"
