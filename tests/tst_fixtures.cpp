// Checks the test fixtures themselves, so a failing launcher test points at
// the launcher and not at its test server.
#include "support/httpserver.h"
#include "support/nginxserver.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace {

// Starts out as the answer of a request that got nothing: no error, status 0, empty body. A field
// that Fetch has no data for keeps a value a test can compare, such as the status 0 that "close at
// once" expects.
struct Fetched
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    int readyReads = 0;
    QByteArray location;
    bool hasLength = false;
};

// Waits in a nested event loop for at most 10 seconds. A timeout only logs a warning and returns
// what has arrived so far, so it is the caller's comparison that fails the test.
Fetched Fetch(QNetworkAccessManager& manager, const QString& url)
{
    QNetworkRequest request{QUrl(url)};
    // Qt 6 follows redirects by default. The manual policy hands the 302 itself to the test,
    // together with its Location header.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    Fetched result;
    // Counts the signals as well as collecting bytes, because the number of arrivals is the only
    // sign on the client side that a body came in pieces.
    QObject::connect(reply.get(), &QNetworkReply::readyRead, [&] {
        ++result.readyReads;
        result.body += reply->readAll();
    });
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    if (!finished.wait(10000))
        qWarning("no answer from %s", qPrintable(url));
    // Picks up bytes still buffered when the reply finished. The body is complete only after this
    // read.
    result.body += reply->readAll();
    result.error = reply->error();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.location = reply->rawHeader("Location");
    result.hasLength = reply->hasRawHeader("Content-Length");
    return result;
}

// Sends target exactly as given, which QUrl would normalise ("/../x").
QPair<int, QByteArray> RawGet(quint16 port, const QByteArray& target,
                              const QByteArray& method = "GET")
{
    // The socket calls below block without running this thread's event loop, so the server has to
    // be able to answer without that loop.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {0, {}};
    // "Connection: close" makes the server's closing of the connection the end of the answer, so
    // no Content-Length has to be parsed here.
    socket.write(method + " " + target +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    // Ends when the server closes the connection or stays silent for 5 seconds. Bytes that came in
    // together with the close are still buffered then, and the read after the loop collects them.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
        answer += socket.readAll();
    answer += socket.readAll();
    const int end = answer.indexOf("\r\n\r\n");
    // "HTTP/1.1 200 OK" split at spaces has "200" at index 1. An empty answer gives an empty value
    // there, which turns into status 0. The 4 skips the blank line's "\r\n\r\n".
    return {answer.split(' ').value(1).toInt(), end < 0 ? QByteArray() : answer.mid(end + 4)};
}

} // namespace

class TestFixtures : public QObject
{
    Q_OBJECT

private slots:
    // A proxy from the system settings could otherwise take the requests meant for 127.0.0.1.
    void initTestCase() { QNetworkProxyFactory::setUseSystemConfiguration(false); }

    void servesFolderAndNothingOutside_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("file in a subfolder")
            << QByteArray("/nick/patch.db") << 200 << QByteArray("inside");
        QTest::newRow("memory wins over folder")
            << QByteArray("/shadowed") << 200 << QByteArray("memory");
        QTest::newRow("repeated slashes")
            << QByteArray("//nick//patch.db") << 200 << QByteArray("inside");
        QTest::newRow("missing") << QByteArray("/nick/none") << 404 << QByteArray();
        QTest::newRow("folder itself") << QByteArray("/nick") << 404 << QByteArray();
        QTest::newRow("dot dot") << QByteArray("/../secret") << 404 << QByteArray();
        // Decoded, this is /nick/../../secret: one step up reaches root, the second reaches the
        // working folder, where the file "secret" really exists. A server that checked for ".."
        // before decoding would hand it out.
        QTest::newRow("encoded dot dot")
            << QByteArray("/nick/%2e%2e/%2E%2E/secret") << 404 << QByteArray();
        QTest::newRow("link leading out") << QByteArray("/link") << 404 << QByteArray();
    }
    void servesFolderAndNothingOutside()
    {
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        ScopedWorkDir work;
        TestDb::WriteFile(work.filePath("root/nick/patch.db"), "inside");
        TestDb::WriteFile(work.filePath("root/shadowed"), "disk");
        // Lies beside root, not in it, so the dot dot rows and the link have a real file to reach.
        // A 404 therefore means refused, not merely absent.
        TestDb::WriteFile(work.filePath("secret"), "outside");
        QVERIFY(QFile::link(work.filePath("secret"), work.filePath("root/link")));
        TestHttpServer server;
        server.serveFolder(work.filePath("root"));
        server.setFile("shadowed", "memory");

        const auto [gotStatus, gotBody] = RawGet(server.port(), target);
        QCOMPARE(gotStatus, status);
        // The body of a 404 is left open, since the server may put any text there. What counts for
        // those rows is the check below, that the outside file's content is not in it.
        if (status == 200)
            QCOMPARE(gotBody, body);
        QVERIFY(!gotBody.contains("outside"));
    }

    // Qt 6.4 itself merges the slashes of "//library.db" before sending, so
    // the raw target is sent by hand here.
    void recordsRawTargetAndHeaders()
    {
        TestHttpServer server;
        server.setFile("library.db", "data");
        QCOMPARE(RawGet(server.port(), "//library.db").second, QByteArray("data"));
        const QList<TestHttpServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().method, QByteArray("GET"));
        QCOMPARE(requests.first().target, QByteArray("//library.db"));
        QCOMPARE(requests.first().header("HOST"), QByteArray("127.0.0.1"));
        QCOMPARE(requests.first().header("connection"), QByteArray("close"));
        // The name is matched against the raw target with one slash put in front: "/library.db"
        // counts "//library.db", which was sent, while "library.db" stands for "/library.db",
        // which was not sent yet.
        QCOMPARE(server.requestCount("library.db"), 0);
        QCOMPARE(server.requestCount("/library.db"), 1);
        QCOMPARE(RawGet(server.port(), "/library.db", "HEAD"), qMakePair(200, QByteArray()));
        QCOMPARE(server.requests().last().method, QByteArray("HEAD"));
        server.clearRequests();
        QVERIFY(server.requests().isEmpty());
    }

    void faults_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        const QByteArray body(4000, 'x');
        QTest::newRow("status") << "status" << int(QNetworkReply::ContentNotFoundError) << 404
                                << QByteArray("gone");
        // The client sees status 200 because the header goes out whole. The error comes from the
        // body ending at 1000 of 4000 bytes, and the bytes that did arrive must still be
        // delivered.
        QTest::newRow("cut") << "cut" << int(QNetworkReply::RemoteHostClosedError) << 200
                             << body.left(1000);
        QTest::newRow("redirect") << "redirect" << int(QNetworkReply::NoError) << 302
                                  << QByteArray();
        QTest::newRow("pieces") << "pieces" << int(QNetworkReply::NoError) << 200 << body;
        QTest::newRow("no length") << "no length" << int(QNetworkReply::NoError) << 200 << body;
        QTest::newRow("close at once")
            << "close at once" << int(QNetworkReply::RemoteHostClosedError) << 0 << QByteArray();
    }
    void faults()
    {
        QFETCH(QString, mode);
        QFETCH(int, error);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        const QByteArray full(4000, 'x');
        TestHttpServer server;
        server.setFile("f", "plain"); // each fault replaces it
        if (mode == "status")
            server.setStatus("f", 404, "gone");
        else if (mode == "cut")
            server.setCutAfter("f", full, 1000);
        else if (mode == "redirect")
            server.setRedirect("f", "/elsewhere");
        else if (mode == "pieces")
            server.setPieces("f", full, 1000, 30);
        else if (mode == "no length")
            server.setNoContentLength("f", full);
        else if (mode == "close at once")
            server.setCloseAtOnce("f");

        QNetworkAccessManager manager;
        const Fetched fetched = Fetch(manager, server.baseUrl() + "/f");
        QCOMPARE(int(fetched.error), error);
        QCOMPARE(fetched.status, status);
        QCOMPARE(fetched.body, body);
        if (mode == "redirect") {
            QCOMPARE(fetched.location, QByteArray("/elsewhere"));
            // Shows that the client did not follow the redirect, so the 302 compared above is the
            // first and only answer.
            QCOMPARE(server.requestCount("elsewhere"), 0);
        }
        // Asks only for more than one signal. The network may join neighbouring pieces, so an
        // exact count would fail now and then.
        if (mode == "pieces")
            QVERIFY2(fetched.readyReads > 1, QByteArray::number(fetched.readyReads));
        if (mode == "no length")
            QVERIFY(!fetched.hasLength);
    }

    // A stalled answer holds the client until the server goes away, and the
    // server's destruction does not wait for the client.
    void stallEndsWithServer()
    {
        QNetworkAccessManager manager;
        // Held by pointer so that the server can be destroyed in the middle of the test while the
        // reply is still open.
        auto server = std::make_unique<TestHttpServer>();
        server->setStall("f", 100);
        std::unique_ptr<QNetworkReply> reply(
            manager.get(QNetworkRequest(QUrl(server->baseUrl() + "/f"))));
        QSignalSpy headers(reply.get(), &QNetworkReply::metaDataChanged);
        // Waits until the headers are in, so the server goes away during the body and not before
        // the answer has begun.
        QVERIFY(headers.wait(5000));
        QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), 100);
        QVERIFY(!reply->isFinished());
        server.reset();
        QTRY_VERIFY(reply->isFinished());
        // How the end is reported depends on where the client stood when the
        // server went away (closed, reset, or a retried request refused);
        // what matters is that it ends and delivers nothing.
        QVERIFY(reply->readAll().isEmpty());
    }

    void writesDatabasesWithNull()
    {
        ScopedWorkDir work;
        const QString path = work.filePath("a/b/game.kel");
        TestDb::WriteMarker(path, {"u1", QVariant()});
        TestDb::WriteMarker(path, {"u2", QVariant()}); // starts anew
        // Taken before this test opens its own connection, so it lists only what the writer may
        // have left behind. It is checked after the block below is done.
        const QStringList before = QSqlDatabase::connectionNames();
        {
            // The connection and the query live in a block of their own because both must be gone
            // before removeDatabase, which otherwise warns that the connection is still in use.
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QSqlQuery query("SELECT uuid FROM settings", db);
            // Expects exactly u2 and then a NULL. A leftover u1 would show that the second
            // WriteMarker had added to the old file instead of replacing it.
            QVERIFY(query.next());
            QCOMPARE(query.value(0).toString(), QString("u2"));
            QVERIFY(query.next());
            QVERIFY(query.isNull(0));
            QVERIFY(!query.next());
        }
        QSqlDatabase::removeDatabase("check");
        QVERIFY(before.isEmpty());
        // The well-known MD5 test value for "abc". It also fixes the form as lower-case hex.
        QCOMPARE(TestDb::Md5("abc"), QString("900150983cd24fb0d6963f7d28e17f72"));
    }

    void nginxServesFolder()
    {
        ScopedWorkDir work;
        TestDb::WriteFile(work.filePath("root/nick/file.bin"), "from nginx");
        NginxServer nginx(work.filePath("root"));
        if (!nginx.isRunning())
            QSKIP(qPrintable("nginx is not available: " + nginx.errorString()));
        QNetworkAccessManager manager;
        const Fetched found = Fetch(manager, nginx.baseUrl() + "/nick/file.bin");
        QCOMPARE(found.status, 200);
        QCOMPARE(found.body, QByteArray("from nginx"));
        QCOMPARE(Fetch(manager, nginx.baseUrl() + "/nick/none").status, 404);
    }
};

QTEST_MAIN(TestFixtures)
#include "tst_fixtures.moc"
