// kel_serve, run as a process and spoken to with raw HTTP, so that targets
// no ordinary client would send ("..", encoded dots, absolute forms) reach
// it exactly as written.
#include "support/publishtools.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QtTest>

using namespace PublishTools;

namespace {

const QByteArray kSecret = "top secret, outside the served folder";

struct Reply
{
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const
    {
        for (const auto& header : headers) {
            if (header.first.compare(name, Qt::CaseInsensitive) == 0)
                return header.second;
        }
        return QByteArray();
    }
};

// Sends one request line as written and reads the whole answer.
Reply send(quint16 port, const QByteArray& method, const QByteArray& target)
{
    Reply reply;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return reply;
    socket.write(method + " " + target +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray data;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
        data += socket.readAll();
    data += socket.readAll();

    const int end = data.indexOf("\r\n\r\n");
    const QList<QByteArray> head = data.left(end).split('\n');
    if (end < 0 || head.isEmpty())
        return reply;
    reply.status = head.first().split(' ').value(1).toInt();
    for (int i = 1; i < head.size(); ++i) {
        const QByteArray line = head.at(i).trimmed();
        const int colon = line.indexOf(':');
        reply.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    reply.body = data.mid(end + 4);
    return reply;
}

} // namespace

class TestServe : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void servesFilesBelowFolder_data();
    void servesFilesBelowFolder();
    void neverServesOutside_data();
    void neverServesOutside();
    void answersHeadAndRefusesTheRest();
    void logsOneLinePerRequest();
    void refusesBadArguments();

private:
    // work/secret.txt lies beside the served folder work/site.
    QTemporaryDir work;
    QString site;
    std::unique_ptr<ServeProcess> server;
};

void TestServe::initTestCase()
{
    QVERIFY(work.isValid());
    site = work.filePath("site");
    WriteFile(work.filePath("secret.txt"), kSecret);
    WriteFile(site + "/library.db", "library");
    WriteFile(site + "/game/data/level one.txt", "level one");
    QVERIFY(QFile::link(site + "/library.db", site + "/inside-link"));
    QVERIFY(QFile::link(work.filePath("secret.txt"), site + "/outside-link"));
    QVERIFY(QFile::link(work.path(), site + "/outside-folder"));
    QVERIFY(QFile::link("../../secret.txt", site + "/game/relative-outside"));

    server = std::make_unique<ServeProcess>(site);
    QVERIFY2(server->isRunning(), qPrintable(server->startupLine()));
}

void TestServe::servesFilesBelowFolder_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("top level") << QByteArray("/library.db") << QByteArray("library");
    QTest::newRow("nested, encoded blank")
        << QByteArray("/game/data/level%20one.txt") << QByteArray("level one");
    QTest::newRow("encoded dot in a name") << QByteArray("/library%2Edb") << QByteArray("library");
    QTest::newRow("link staying inside") << QByteArray("/inside-link") << QByteArray("library");
}

void TestServe::servesFilesBelowFolder()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    const Reply reply = send(server->port(), "GET", target);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, body);
}

void TestServe::neverServesOutside_data()
{
    QTest::addColumn<QByteArray>("target");

    const QByteArray secret = QFile::encodeName(work.filePath("secret.txt"));
    QTest::newRow("dot dot") << QByteArray("/../secret.txt");
    QTest::newRow("dot dot below a folder") << QByteArray("/game/../../secret.txt");
    QTest::newRow("encoded dot dot") << QByteArray("/%2e%2e/secret.txt");
    QTest::newRow("encoded dot dot, upper case") << QByteArray("/%2E%2E/secret.txt");
    QTest::newRow("encoded dot dot and slash") << QByteArray("/%2e%2e%2fsecret.txt");
    QTest::newRow("encoded backslash") << QByteArray("/..%5csecret.txt");
    QTest::newRow("absolute form") << QByteArray("http://127.0.0.1/../secret.txt");
    QTest::newRow("absolute form naming the file") << QByteArray("http://127.0.0.1" + secret);
    QTest::newRow("absolute path after a double slash") << QByteArray("/" + secret);
    QTest::newRow("encoded absolute path") << QByteArray("/" + secret.toPercentEncoding());
    QTest::newRow("link to a file outside") << QByteArray("/outside-link");
    QTest::newRow("through a link to a folder outside") << QByteArray("/outside-folder/secret.txt");
    QTest::newRow("relative link outside") << QByteArray("/game/relative-outside");
    QTest::newRow("NUL byte") << QByteArray("/library.db%00");
}

void TestServe::neverServesOutside()
{
    QFETCH(QByteArray, target);
    const Reply reply = send(server->port(), "GET", target);
    QVERIFY2(reply.status == 400 || reply.status == 404, QByteArray::number(reply.status));
    QVERIFY(!reply.body.contains(kSecret));
}

void TestServe::answersHeadAndRefusesTheRest()
{
    Reply reply = send(server->port(), "HEAD", "/game/data/level%20one.txt");
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Content-Length"), QByteArray("9"));
    QVERIFY(reply.body.isEmpty());

    QCOMPARE(send(server->port(), "GET", "/missing.db").status, 404);
    // Folders are never listed.
    QCOMPARE(send(server->port(), "GET", "/game").status, 404);
    QCOMPARE(send(server->port(), "GET", "/game/").status, 404);
    QCOMPARE(send(server->port(), "GET", "/").status, 404);

    // Nothing is written or removed.
    for (const QByteArray method : {"PUT", "DELETE", "POST"}) {
        reply = send(server->port(), method, "/library.db");
        QCOMPARE(reply.status, 405);
    }
    QFile file(site + "/library.db");
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("library"));
}

void TestServe::logsOneLinePerRequest()
{
    const int before = server->requests().size();
    send(server->port(), "GET", "/library.db");
    send(server->port(), "HEAD", "/missing");
    send(server->port(), "GET", "/%2e%2e/secret.txt");
    QTRY_COMPARE(server->requests(before),
                 QStringList({"GET /library.db", "HEAD /missing", "GET /%2e%2e/secret.txt"}));
    const QString last = server->logLines().constLast();
    QVERIFY2(last.contains(" 127.0.0.1 ") && last.endsWith(" 400 0"), qPrintable(last));
}

void TestServe::refusesBadArguments()
{
    const QString program = QStringLiteral(KEL_SERVE_BINARY);
    Run run = RunProgram(program, {work.filePath("no-such-folder")});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("no-such-folder"), qPrintable(run.err));
    run = RunProgram(program, {site, "--port", "70000"});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("70000"), qPrintable(run.err));
}

QTEST_GUILESS_MAIN(TestServe)
#include "tst_serve.moc"
