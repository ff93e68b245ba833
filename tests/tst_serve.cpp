// kel_serve, run as a process and spoken to with raw HTTP, so that targets
// no ordinary client would send ("..", encoded dots, absolute forms) reach
// it exactly as written; its validators and ranges also through curl.
#include "support/publishtools.h"
#include "support/rawrequest.h"
#include "support/testenv.h"
#include "testpaths.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

using namespace PublishTools;

namespace {

// Written to files the server must not reach. Tests search reply bodies for it, so a leak shows
// whatever the status says.
const QByteArray kSecret = "top secret, outside the served folder";
// A 12-byte file with a known modification time, for validators and ranges.
const QByteArray kTwelve = "0123456789ab";
// The same instant initTestCase sets on ranges.bin, in HTTP date form. Both must change together,
// and the date rows one second earlier or a day later are chosen around it.
const QByteArray kModified = "Fri, 01 Mar 2024 12:00:00 GMT";
// The "object, encoded" row rewrites the "/5d/" in this path, so a changed path must keep that
// folder or the row tests nothing new.
const QByteArray kObject = "/objects/5d/5d41402abc4b2a76b9719d911017c592";

// One request on an open keep-alive connection; its answer is read up to
// the end of the body its Content-Length announces. An empty Reply when
// the server closed the connection instead.
Reply exchange(QTcpSocket& socket, const QByteArray& target)
{
    // HTTP/1.1 keeps a connection open by default, so no Connection header is sent. Callers must
    // wait for each answer before asking again: bytes after the body would be lost with the local
    // buffer.
    socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray data;
    for (;;) {
        const int end = data.indexOf("\r\n\r\n");
        if (end >= 0) {
            const Reply head = ParseReply(data);
            // The body is whatever follows the head and its four separator bytes. With end at 100
            // and a Content-Length of 7, the answer is complete once 111 bytes are in.
            if (data.size() - end - 4 >= head.header("Content-Length").toInt())
                return head;
        }
        // Fails on a closed connection as well as after 5 s of silence. Nothing received gives the
        // default Reply, whose status of 0 the last test relies on; a partial answer is parsed as
        // far as it came.
        if (!socket.waitForReadyRead(5000))
            return data.isEmpty() ? Reply() : ParseReply(data);
        data += socket.readAll();
    }
}

// A plain blocking-free socket to the server, for clients that misbehave
// at the byte level: slow, idle, or sending without end.
class RawClient
{
public:
    // Leaves fd at -1 when connect fails outright or the socket is not ready within 5 s; callers
    // check isConnected() before they use the client.
    explicit RawClient(quint16 port)
    {
        // Non-blocking mode matters to sendSome and closedByServer, which would otherwise hang on
        // a full or silent connection. Close-on-exec keeps programs started by the tests from
        // inheriting the descriptor, which would hold the connection open after the destructor.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A non-blocking connect usually reports EINPROGRESS, which is no failure; the poll below
        // then waits until the socket becomes writable.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            ::close(fd);
            // Marks the descriptor as gone, so that the destructor does not close the same number
            // twice.
            fd = -1;
            return;
        }
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, 5000) != 1) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawClient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor number a second time, possibly after it had been
    // given to another socket.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool isConnected() const { return fd >= 0; }

    // Sends what the socket takes now; false once the server has closed.
    bool sendSome(const QByteArray& data, qint64* taken = nullptr)
    {
        // Without MSG_NOSIGNAL, sending to a connection the server has closed would raise SIGPIPE
        // and end the test process instead of returning an error.
        const ssize_t done = ::send(fd, data.constData(), size_t(data.size()), MSG_NOSIGNAL);
        // A full send buffer counts as still open: nothing was taken, and the caller may try again
        // later.
        if (done < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        // May be less than data.size(). The rest is not kept or sent again, which is fine for
        // filler but not for data that must arrive whole.
        if (taken)
            *taken += done;
        return true;
    }

    // True once the server has closed its side (answered or not).
    bool closedByServer()
    {
        // Reads until nothing is pending, because the end of the stream is only seen after the
        // data before it. A reset connection counts as closed too, and asking again after the
        // close still gives true.
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return true;
            if (got < 0)
                return false;
            answer.append(buffer, int(got));
        }
    }

    QByteArray answer;

private:
    int fd = -1;
};

// The resident memory of a process, in kilobytes.
qint64 residentKb(qint64 pid)
{
    // Reads Linux's /proc. Gives -1 when the process is gone or its status has no VmRSS line,
    // which cutsEndlessHeads checks before it trusts the difference.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // For "VmRSS:     5432 kB", mid(6) drops the label, trimming removes the padding, and the
        // first word gives 5432.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Points the link at folder/current to target in one rename.
void pointCurrent(const QString& folder, const QString& target)
{
    // The new link is made under a spare name and renamed over the old one, so a request finds
    // either the old target or the new one, never a missing link. A leftover spare is removed
    // first, since creating a link fails where the name is taken.
    const QString link = folder + "/current.new";
    QFile::remove(link);
    // QFile::rename refuses to replace an existing file, hence the C function. A relative target
    // such as "tree-1" is resolved from the folder that holds the link.
    if (!QFile::link(target, link) ||
        ::rename(QFile::encodeName(link).constData(),
                 QFile::encodeName(folder + "/current").constData()) != 0)
        qFatal("could not point %s/current", qPrintable(folder));
}

} // namespace

// Qt Test runs the private slots in order of declaration, initTestCase first. A slot with a
// matching _data slot runs once for each row, and a failed check ends only the current run.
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
    void servesThroughCurrentLink();
    void replacedFileArrivesWhole();
    void boundsRequestHead_data();
    void boundsRequestHead();
    void cutsEndlessHeads_data();
    void cutsEndlessHeads();
    void keepsServingBesideIdleAndSlowClients_data();
    void keepsServingBesideIdleAndSlowClients();
    void answersConditionsAndRanges_data();
    void answersConditionsAndRanges();
    void tellsCachesWhatMayBeKept_data();
    void tellsCachesWhatMayBeKept();
    void curlResumesAPartialFile_data();
    void curlResumesAPartialFile();
    void servesItsRequestsPerConnectionAndNoMore();

private:
    // work/secret.txt lies beside the served folder work/site.
    QTemporaryDir work;
    // The served folder, set by initTestCase; later tests may add files to it while the server
    // runs.
    QString site;
    // Shared by all tests that do not start their own, so its log holds lines of earlier tests.
    // Declared after work, it is destroyed first, while the served folder still exists.
    std::unique_ptr<ServeProcess> server;
};

// Builds the folder tree, then starts the shared server on it. If a check fails here, Qt Test runs
// none of the other tests.
void TestServe::initTestCase()
{
    QVERIFY(work.isValid());
    site = work.filePath("site");
    WriteFile(work.filePath("secret.txt"), kSecret);
    WriteFile(site + "/library.db", "library");
    WriteFile(site + "/game/data/level one.txt", "level one");
    // The permitted counterpart of the three links below: its target lies inside the served
    // folder, so refusing every link would fail a test.
    QVERIFY(QFile::link(site + "/library.db", site + "/inside-link"));
    QVERIFY(QFile::link(work.filePath("secret.txt"), site + "/outside-link"));
    QVERIFY(QFile::link(work.path(), site + "/outside-folder"));
    // Resolved from site/game, two levels up is work, so this reaches the same secret file through
    // a relative target.
    QVERIFY(QFile::link("../../secret.txt", site + "/game/relative-outside"));
    WriteFile(site + "/ranges.bin", kTwelve);
    QFile twelve(site + "/ranges.bin");
    // ReadWrite keeps the twelve bytes, where WriteOnly would truncate them. The time is set after
    // the content, because writing would move it again.
    QVERIFY(twelve.open(QIODevice::ReadWrite));
    // Given in UTC; local time would make the server's Last-Modified differ from kModified in most
    // time zones.
    QVERIFY(twelve.setFileTime(QDateTime(QDate(2024, 3, 1), QTime(12, 0), Qt::UTC),
                               QFileDevice::FileModificationTime));
    twelve.close();
    WriteFile(site + "/library.db.sig", "signature");
    WriteFile(site + kObject, "hello");

    server = std::make_unique<ServeProcess>(site);
    QVERIFY2(server->isRunning(), qPrintable(server->startupLine()));
}

void TestServe::servesFilesBelowFolder_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("top level") << QByteArray("/library.db") << QByteArray("library");
    // The file's name has a real blank, so the server must decode %20 before it looks the file up.
    QTest::newRow("nested, encoded blank")
        << QByteArray("/game/data/level%20one.txt") << QByteArray("level one");
    // An encoded dot is harmless in a name. This row fails if the server rejects every %2E just to
    // stop encoded "..".
    QTest::newRow("encoded dot in a name") << QByteArray("/library%2Edb") << QByteArray("library");
    QTest::newRow("link staying inside") << QByteArray("/inside-link") << QByteArray("library");
}

void TestServe::servesFilesBelowFolder()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    const Reply reply = SendRaw(server->port(), "GET", target);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, body);
}

void TestServe::neverServesOutside_data()
{
    QTest::addColumn<QByteArray>("target");

    // An absolute path with its leading slash, so the rows that put a host or another slash before
    // it form the targets their names describe.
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
    // toPercentEncoding turns the slashes into %2F as well, so the whole absolute path arrives as
    // one encoded segment.
    QTest::newRow("encoded absolute path") << QByteArray("/" + secret.toPercentEncoding());
    QTest::newRow("link to a file outside") << QByteArray("/outside-link");
    QTest::newRow("through a link to a folder outside") << QByteArray("/outside-folder/secret.txt");
    QTest::newRow("relative link outside") << QByteArray("/game/relative-outside");
    // A lookup that stopped at the NUL would find the existing library.db and answer 200, which
    // the status check catches.
    QTest::newRow("NUL byte") << QByteArray("/library.db%00");
}

void TestServe::neverServesOutside()
{
    QFETCH(QByteArray, target);
    const Reply reply = SendRaw(server->port(), "GET", target);
    // Either refusal will do, since malformed targets and paths that lead nowhere may be answered
    // differently. The body is searched as well, in case an error page carries the content.
    QVERIFY2(reply.status == 400 || reply.status == 404, QByteArray::number(reply.status));
    QVERIFY(!reply.body.contains(kSecret));
}

void TestServe::answersHeadAndRefusesTheRest()
{
    Reply reply = SendRaw(server->port(), "HEAD", "/game/data/level%20one.txt");
    QCOMPARE(reply.status, 200);
    // The length of "level one", announced although no body follows.
    QCOMPARE(reply.header("Content-Length"), QByteArray("9"));
    QVERIFY(reply.body.isEmpty());

    QCOMPARE(SendRaw(server->port(), "GET", "/missing.db").status, 404);
    // Folders are never listed.
    QCOMPARE(SendRaw(server->port(), "GET", "/game").status, 404);
    // Asked with and without the closing slash, as the two forms could be handled by different
    // rules.
    QCOMPARE(SendRaw(server->port(), "GET", "/game/").status, 404);
    QCOMPARE(SendRaw(server->port(), "GET", "/").status, 404);

    // Nothing is written or removed.
    for (const QByteArray method : {"PUT", "DELETE", "POST"}) {
        reply = SendRaw(server->port(), method, "/library.db");
        QCOMPARE(reply.status, 405);
    }
    // Read from disk, since a 405 alone would not show that the file was left untouched.
    QFile file(site + "/library.db");
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("library"));
}

void TestServe::logsOneLinePerRequest()
{
    // Earlier tests have logged to the same server, so only the requests from here on are
    // compared.
    const int before = server->requests().size();
    SendRaw(server->port(), "GET", "/library.db");
    SendRaw(server->port(), "HEAD", "/missing");
    SendRaw(server->port(), "GET", "/%2e%2e/secret.txt");
    // Retried, because the lines come from another process and may lag behind the replies. The
    // targets are expected as they were sent, with %2e still encoded.
    QTRY_COMPARE(server->requests(before),
                 QStringList({"GET /library.db", "HEAD /missing", "GET /%2e%2e/secret.txt"}));
    const QString last = server->logLines().constLast();
    // The line ends with the status and the number of body bytes sent: the encoded ".." request
    // drew a 400 with none.
    QVERIFY2(last.contains(" 127.0.0.1 ") && last.endsWith(" 400 0"), qPrintable(last));
}

// Each bad argument must give exit code 1 and be named in the message. 70000 is above 65535, the
// highest port number.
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

void TestServe::servesThroughCurrentLink()
{
    // The layout kel_publish writes: trees beside the link to the served one.
    const QString published = work.filePath("published");
    WriteFile(published + "/tree-1/library.db", "one");
    WriteFile(published + "/tree-2/library.db", "two");
    // Has the name requested later and holds the secret, so a server that followed the link out of
    // the folder would find a file and leak it.
    WriteFile(work.filePath("elsewhere/library.db"), kSecret);
    pointCurrent(published, "tree-1");
    ServeProcess serve(published);
    QVERIFY2(serve.isRunning(), qPrintable(serve.startupLine()));

    QCOMPARE(SendRaw(serve.port(), "GET", "/library.db").body, QByteArray("one"));
    // The link is looked up for every request.
    pointCurrent(published, "tree-2");
    QCOMPARE(SendRaw(serve.port(), "GET", "/library.db").body, QByteArray("two"));
    // Only the served tree is reachable, not the others beside it.
    QCOMPARE(SendRaw(serve.port(), "GET", "/tree-1/library.db").status, 404);
    // Paths are taken from the tree the link leads to, so the link's own name is no part of any
    // served path.
    QCOMPARE(SendRaw(serve.port(), "GET", "/current/library.db").status, 404);

    // A link leading out of the folder serves nothing.
    pointCurrent(published, "../elsewhere");
    const Reply reply = SendRaw(serve.port(), "GET", "/library.db");
    QCOMPARE(reply.status, 404);
    QVERIFY(!reply.body.contains(kSecret));
}

void TestServe::replacedFileArrivesWhole()
{
    // A publisher replaces the file by rename again and again while it is
    // requested; files of different lengths make a mix-up visible.
    const QString folder = work.filePath("swapped");
    const QByteArray older(64 * 1024, 'o');
    // Length and letter both differ from older, so an announced length from one version with bytes
    // from the other, or a body mixed from both, is caught.
    const QByteArray newer(192 * 1024, 'n');
    WriteFile(folder + "/versions/older", older);
    WriteFile(folder + "/versions/newer", newer);
    WriteFile(folder + "/game/data.pak", older);
    ServeProcess serve(folder);
    QVERIFY2(serve.isRunning(), qPrintable(serve.startupLine()));

    std::atomic<bool> stop{false};
    // Uses locals by reference, so it must be joined before they go. No check that can return may
    // stand between here and the join: destroying a running std::thread ends the whole process.
    std::thread swapper([&] {
        const QByteArray target = QFile::encodeName(folder + "/game/data.pak");
        const QByteArray staging = QFile::encodeName(folder + "/game/.data.pak.new");
        for (int turn = 0; !stop; ++turn) {
            // data.pak starts as older, so turn 0 brings in newer. The versions must alternate:
            // renaming one hard link over another link to the same file does nothing and leaves
            // both names.
            const QByteArray from =
                QFile::encodeName(folder + (turn % 2 ? "/versions/older" : "/versions/newer"));
            ::unlink(staging.constData());
            // The link is made beside the target and then renamed over it, so data.pak exists and
            // is complete at every moment. The unlink before it clears a leftover that would make
            // the link fail.
            if (::link(from.constData(), staging.constData()) == 0)
                ::rename(staging.constData(), target.constData());
        }
    });
    // Faults are collected rather than checked in the loop, because a failed check would return
    // while the swapper still runs.
    QStringList wrong;
    for (int i = 0; i < 300; ++i) {
        const Reply reply = SendRaw(serve.port(), "GET", "/game/data.pak");
        if (reply.status != 200 || reply.header("Content-Length").toInt() != reply.body.size() ||
            (reply.body != older && reply.body != newer))
            wrong << QStringLiteral("status %1, length %2, %3 bytes")
                         .arg(reply.status)
                         .arg(QString::fromLatin1(reply.header("Content-Length")))
                         .arg(reply.body.size());
    }
    stop = true;
    swapper.join();
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
}

void TestServe::boundsRequestHead_data()
{
    QTest::addColumn<int>("headers");
    // The length of each extra header's value, without its name and line end.
    QTest::addColumn<int>("valueBytes");
    QTest::addColumn<int>("headBytes"); // when not 0, the last header pads the head to this
    QTest::addColumn<bool>("served");

    // The request line, Host, Connection and the empty line that ends the
    // head take four of the 100 lines.
    QTest::newRow("97 header lines") << 95 << 8 << 0 << true;
    // The row names count Host and Connection too: 99 extra headers make 101 header lines, or 103
    // lines with the request line and the empty one.
    QTest::newRow("101 header lines") << 99 << 8 << 0 << false;
    // 96 extra headers and the four fixed lines are exactly 100; the next row adds one more.
    QTest::newRow("100 lines, the limit") << 96 << 8 << 0 << true;
    QTest::newRow("101 lines, one past") << 97 << 8 << 0 << false;
    // Two such headers make a head of about 15,100 bytes, below 16384; three make about 22,600.
    QTest::newRow("head just under 16 KiB") << 2 << 7500 << 0 << true;
    QTest::newRow("head over 16 KiB") << 3 << 7500 << 0 << false;
    // The two small headers leave the rest to the padding loop in boundsRequestHead, which fills
    // the head up to the exact byte.
    QTest::newRow("head of 16384 bytes, the limit") << 2 << 100 << 16384 << true;
    QTest::newRow("head of 16385 bytes, one past") << 2 << 100 << 16385 << false;
}

void TestServe::boundsRequestHead()
{
    QFETCH(int, headers);
    QFETCH(int, valueBytes);
    QFETCH(int, headBytes);
    QFETCH(bool, served);

    // Connection: close makes the server hang up after a served request too, so the read loop
    // below can end in both cases without waiting for a timeout.
    QByteArray request = "GET /library.db HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (int i = 0; i < headers; ++i)
        request += "X-Extra-" + QByteArray::number(i) + ": " + QByteArray(valueBytes, 'v') + "\r\n";
    // Padded in lines of at most 4000 bytes: the HTTP library refuses a
    // single header line over 8 KiB on its own.
    for (int pad = 0; headBytes > 0 && request.size() + 2 < headBytes; ++pad) {
        const QByteArray name = "X-Pad-" + QByteArray::number(pad) + ": ";
        // What is left for the value after the final empty line (2), the header's name and its own
        // line end (2).
        const int left = headBytes - int(request.size()) - 2 - int(name.size()) - 2;
        // The last line may take up to 4100 bytes, so that a remainder too small for another
        // header never arises. For 16384 the fills are 4000 three times, then 4050.
        const int fill = left > 4000 + 100 ? 4000 : left;
        QVERIFY(fill > 0);
        request += name + QByteArray(fill, 'p') + "\r\n";
    }
    request += "\r\n";
    if (headBytes > 0)
        QCOMPARE(request.size(), headBytes);

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server->port());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(request);
    QByteArray answer;
    // Reads until the server closes or stays silent for 5 s; a connection left open then fails the
    // state check at the end.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
        answer += socket.readAll();
    // Data that came in together with the close is still buffered once the state has changed, and
    // the loop has not read it.
    answer += socket.readAll();
    // Refused: a 400, or the connection closed without an answer.
    QCOMPARE(answer.startsWith("HTTP/1.1 200"), served);
    if (served)
        QVERIFY(answer.endsWith("\r\n\r\nlibrary"));
    QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
}

void TestServe::cutsEndlessHeads_data()
{
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<QByteArray>("unit"); // sent again and again after start

    // Each row leaves the head unfinished at another point: after whole header lines, within one
    // header line, or within the request line. Limits checked only at the end of a line or head
    // would never apply to the last two. Here the lines are 72 bytes, so the limit of 100 lines is
    // passed after about 7 KB, before the 16 KiB.
    QTest::newRow("endless header lines")
        << QByteArray("GET /library.db HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        << QByteArray("X-Filler: " + QByteArray(60, 'f') + "\r\n");
    QTest::newRow("one endless header line")
        << QByteArray("GET /library.db HTTP/1.1\r\nX-Long: ") << QByteArray(1024, 'l');
    QTest::newRow("endless request line") << QByteArray("GET /") << QByteArray(1024, 'r');
}

// Sends until the server hangs up. Three things must hold: the connection closes before the byte
// and time limits, the server's memory hardly grows, and it still answers afterwards.
void TestServe::cutsEndlessHeads()
{
    QFETCH(QByteArray, start);
    QFETCH(QByteArray, unit);
    const qint64 memoryBefore = residentKb(server->processId());
    QVERIFY(memoryBefore > 0);

    // The server must close the connection long before 64 MiB are sent;
    // what the sockets' buffers take in between is a few MiB.
    const qint64 limit = 64LL << 20;
    RawClient client(server->port());
    QVERIFY(client.isConnected());
    qint64 sent = 0;
    QByteArray block;
    // Large blocks of whole units keep the socket's buffer full, so the test sends as fast as the
    // server reads.
    while (block.size() < 256 * 1024)
        block += unit;
    bool open = client.sendSome(start, &sent);
    const QDeadlineTimer deadline(20000);
    while (open && sent < limit && !deadline.hasExpired()) {
        // Both calls are needed: sending may still succeed for a moment after the server closed
        // its side, while reading already shows the end of the stream.
        open = client.sendSome(block, &sent) && !client.closedByServer();
        // A short pause, as a full buffer makes sendSome return at once and the loop would
        // otherwise spin.
        if (open)
            QThread::usleep(200);
    }
    // Still open means either limit was reached first, the 64 MiB or the 20 s; the byte count in
    // the message tells which.
    QVERIFY2(!open, qPrintable(QStringLiteral("still open after %1 bytes").arg(sent)));
    QVERIFY2(sent < limit, qPrintable(QString::number(sent)));

    const qint64 memoryAfter = residentKb(server->processId());
    // 32 MiB, half of what the client may send, so a server that kept the whole stream would stand
    // out against normal growth.
    QVERIFY2(
        memoryAfter - memoryBefore < 32 * 1024,
        qPrintable(QStringLiteral("%1 kB before, %2 kB after").arg(memoryBefore).arg(memoryAfter)));
    QCOMPARE(SendRaw(server->port(), "GET", "/library.db").status, 200);
}

void TestServe::keepsServingBesideIdleAndSlowClients_data()
{
    QTest::addColumn<int>("clients");
    QTest::addColumn<bool>("trickle"); // one byte of an endless head now and then
    QTest::addColumn<int>("closedWithinMs");

    // The server gives up on a head after 10 s and on an idle connection
    // after 5 s.
    QTest::newRow("8 slow clients") << 8 << true << 15000;
    QTest::newRow("300 idle connections") << 300 << false << 10000;
}

void TestServe::keepsServingBesideIdleAndSlowClients()
{
    QFETCH(int, clients);
    QFETCH(bool, trickle);
    QFETCH(int, closedWithinMs);

    // Held by pointer, since a RawClient cannot be copied or moved when the vector grows.
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < clients; ++i) {
        held.push_back(std::make_unique<RawClient>(server->port()));
        QVERIFY(held.back()->isConnected());
        // The header line is left open, so each later "s" only lengthens its value. These clients
        // are never idle for long, so only a limit on the whole head can end them.
        if (trickle)
            QVERIFY(held.back()->sendSome("GET /library.db HTTP/1.1\r\nX-Slow: "));
    }

    // Others are served at once meanwhile (each try waits at most 5 s),
    // and every held connection is closed by the server in the end.
    const QDeadlineTimer deadline(closedWithinMs);
    int closed = 0;
    int served = 0;
    while (closed < clients && !deadline.hasExpired()) {
        const Reply reply = SendRaw(server->port(), "GET", "/library.db");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray("library"));
        ++served;
        // Counted afresh each round, which works because closedByServer keeps giving true for a
        // connection that has ended.
        closed = 0;
        for (const auto& client : held) {
            if (client->closedByServer())
                ++closed;
            else if (trickle)
                client->sendSome("s");
        }
        QThread::msleep(250);
    }
    // Falls short if the deadline ran out while some connections were still held.
    QCOMPARE(closed, clients);
    QVERIFY(served > 0);
}

void TestServe::answersConditionsAndRanges_data()
{
    QTest::addColumn<QByteArrayList>("headers"); // "@ETAG@" stands for the file's entity tag
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentRange"); // empty: none sent

    const QByteArray whole = kTwelve;
    QTest::newRow("plain") << QByteArrayList() << 200 << whole << QByteArray();
    // Both ends are inclusive, so 0-3 is four bytes; the 12 after the slash is the size of the
    // whole file.
    QTest::newRow("range") << QByteArrayList{"Range: bytes=0-3"} << 206 << QByteArray("0123")
                           << QByteArray("bytes 0-3/12");
    // The last byte is cut to 11, the end of the file, which leaves the seven bytes 5 to 11.
    QTest::newRow("last byte past the end clamped")
        << QByteArrayList{"Range: bytes=5-100000"} << 206 << QByteArray("56789ab")
        << QByteArray("bytes 5-11/12");
    QTest::newRow("open end") << QByteArrayList{"Range: bytes=5-"} << 206 << QByteArray("56789ab")
                              << QByteArray("bytes 5-11/12");
    QTest::newRow("last byte of the file") << QByteArrayList{"Range: bytes=11-11"} << 206
                                           << QByteArray("b") << QByteArray("bytes 11-11/12");
    // A suffix counts from the end: the last 4 of 12 bytes start at 12 - 4 = 8.
    QTest::newRow("suffix") << QByteArrayList{"Range: bytes=-4"} << 206 << QByteArray("89ab")
                            << QByteArray("bytes 8-11/12");
    QTest::newRow("suffix longer than the file")
        << QByteArrayList{"Range: bytes=-100"} << 206 << whole << QByteArray("bytes 0-11/12");
    // The last byte is number 11, so a range from 12 has nothing to send. The 416 answer names
    // only the size.
    QTest::newRow("first byte past the end")
        << QByteArrayList{"Range: bytes=12-"} << 416 << QByteArray() << QByteArray("bytes */12");
    QTest::newRow("empty suffix") << QByteArrayList{"Range: bytes=-0"} << 416 << QByteArray()
                                  << QByteArray("bytes */12");
    QTest::newRow("several ranges: whole file")
        << QByteArrayList{"Range: bytes=0-3,6-8"} << 200 << whole << QByteArray();
    // An invalid range is ignored and the whole file sent, unlike a valid one past the end, which
    // gets 416.
    QTest::newRow("first after last: ignored")
        << QByteArrayList{"Range: bytes=4-2"} << 200 << whole << QByteArray();
    QTest::newRow("another unit: ignored")
        << QByteArrayList{"Range: lines=0-3"} << 200 << whole << QByteArray();

    QTest::newRow("If-None-Match hit")
        << QByteArrayList{"If-None-Match: @ETAG@"} << 304 << QByteArray() << QByteArray();
    QTest::newRow("If-None-Match list")
        << QByteArrayList{"If-None-Match: \"x\", @ETAG@"} << 304 << QByteArray() << QByteArray();
    // If-None-Match compares tags weakly, so the W/ prefix does not matter here; the If-Range row
    // with the same prefix expects the opposite.
    QTest::newRow("If-None-Match weak")
        << QByteArrayList{"If-None-Match: W/@ETAG@"} << 304 << QByteArray() << QByteArray();
    QTest::newRow("If-None-Match star")
        << QByteArrayList{"If-None-Match: *"} << 304 << QByteArray() << QByteArray();
    QTest::newRow("If-None-Match miss")
        << QByteArrayList{"If-None-Match: \"other\""} << 200 << whole << QByteArray();
    // The date alone would give 304. When If-None-Match is present, If-Modified-Since must be
    // ignored.
    QTest::newRow("If-None-Match miss wins over a matching date")
        << QByteArrayList{"If-None-Match: \"other\"", "If-Modified-Since: " + kModified} << 200
        << whole << QByteArray();
    QTest::newRow("If-Modified-Since the same second")
        << QByteArrayList{"If-Modified-Since: " + kModified} << 304 << QByteArray() << QByteArray();
    QTest::newRow("If-Modified-Since later")
        << QByteArrayList{"If-Modified-Since: Sat, 02 Mar 2024 00:00:00 GMT"} << 304 << QByteArray()
        << QByteArray();
    // One second before the file's time, so the file counts as changed; with the row for the same
    // second, this fixes the boundary.
    QTest::newRow("If-Modified-Since a second earlier")
        << QByteArrayList{"If-Modified-Since: Fri, 01 Mar 2024 11:59:59 GMT"} << 200 << whole
        << QByteArray();
    QTest::newRow("If-Modified-Since, RFC 850 date")
        << QByteArrayList{"If-Modified-Since: Friday, 01-Mar-24 12:00:00 GMT"} << 304
        << QByteArray() << QByteArray();
    // The asctime form pads a one-digit day with a second blank, which the parser must accept.
    QTest::newRow("If-Modified-Since, asctime date")
        << QByteArrayList{"If-Modified-Since: Fri Mar  1 12:00:00 2024"} << 304 << QByteArray()
        << QByteArray();
    QTest::newRow("If-Modified-Since unreadable")
        << QByteArrayList{"If-Modified-Since: yesterday"} << 200 << whole << QByteArray();

    // The range is honoured only if the client's copy is still current; otherwise the whole file
    // comes, so that no old and new bytes are joined.
    QTest::newRow("If-Range same tag")
        << QByteArrayList{"Range: bytes=4-", "If-Range: @ETAG@"} << 206 << QByteArray("456789ab")
        << QByteArray("bytes 4-11/12");
    QTest::newRow("If-Range other tag")
        << QByteArrayList{"Range: bytes=4-", "If-Range: \"other\""} << 200 << whole << QByteArray();
    // If-Range needs a strong match, so a weak tag never allows a partial answer, even when the
    // rest of it is the same.
    QTest::newRow("If-Range weak tag")
        << QByteArrayList{"Range: bytes=4-", "If-Range: W/@ETAG@"} << 200 << whole << QByteArray();
    QTest::newRow("If-Range same date")
        << QByteArrayList{"Range: bytes=4-", "If-Range: " + kModified} << 206
        << QByteArray("456789ab") << QByteArray("bytes 4-11/12");
    // A date here must equal Last-Modified exactly. A later one would satisfy If-Modified-Since
    // but does not count as a match for If-Range.
    QTest::newRow("If-Range later date")
        << QByteArrayList{"Range: bytes=4-", "If-Range: Sat, 02 Mar 2024 00:00:00 GMT"} << 200
        << whole << QByteArray();
}

void TestServe::answersConditionsAndRanges()
{
    QFETCH(QByteArrayList, headers);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentRange);

    // The tag's value is not known beforehand, so it is read from the server and put in place of
    // @ETAG@ in the row's headers.
    const Reply plain = SendRaw(server->port(), "HEAD", "/ranges.bin");
    const QByteArray etag = plain.header("ETag");
    // Must be a quoted, non-empty strong tag; one starting with W/ would fail, and the If-Range
    // rows could not work with it.
    QVERIFY2(etag.size() > 2 && etag.startsWith('"') && etag.endsWith('"'), etag.constData());
    QCOMPARE(plain.header("Last-Modified"), kModified);
    for (QByteArray& header : headers)
        header.replace("@ETAG@", etag);

    // The same row goes through the raw client and through curl, and both must see the same
    // answer.
    for (const bool curl : {false, true}) {
        const char* client = curl ? "curl" : "fixture client";
        const Reply reply = curl ? SendWithCurl(server->port(), "/ranges.bin", headers)
                                 : SendRaw(server->port(), "GET", "/ranges.bin", headers);
        QVERIFY2(reply.status == status,
                 qPrintable(QStringLiteral("%1: status %2").arg(client).arg(reply.status)));
        QVERIFY2(reply.body == body, client);
        QVERIFY2(reply.header("Content-Range") == contentRange, client);
        // The validators are expected on 200, 206 and 304 alike, but not asked of a 416.
        if (status != 416) {
            QVERIFY2(reply.header("ETag") == etag, client);
            QVERIFY2(reply.header("Last-Modified") == kModified, client);
        }
        // A 206 must announce the length of the part, not of the file: 4 for bytes 0-3.
        if (status != 304)
            QVERIFY2(reply.header("Content-Length").toInt() == body.size(), client);
    }
    // HEAD answers as GET would without a range, and sends no body.
    const Reply head = SendRaw(server->port(), "HEAD", "/ranges.bin", headers);
    // A range does not apply to HEAD, so rows with 206 or 416 expect 200, while conditions still
    // count and 304 stays 304.
    QCOMPARE(head.status, status == 206 || status == 416 ? 200 : status);
    QVERIFY(head.body.isEmpty());
}

void TestServe::tellsCachesWhatMayBeKept_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("cacheControl");

    // 31536000 seconds are 365 days; immutable tells caches not to ask again within that time.
    const QByteArray forGood = "public, max-age=31536000, immutable";
    QTest::newRow("object") << kObject << forGood;
    // %35 is the digit 5, so the path decodes to the same object. The rule must be chosen from the
    // decoded path, not from the text of the request.
    QTest::newRow("object, encoded") << QByteArray(kObject).replace("/5d/", "/%35d/") << forGood;
    // no-cache lets a cache keep the file but makes it ask the server before each use, so a
    // replaced file is noticed.
    QTest::newRow("library") << QByteArray("/library.db") << QByteArray("no-cache");
    QTest::newRow("signature") << QByteArray("/library.db.sig") << QByteArray("no-cache");
    QTest::newRow("game file") << QByteArray("/game/data/level%20one.txt")
                               << QByteArray("no-cache");
}

void TestServe::tellsCachesWhatMayBeKept()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, cacheControl);
    const Reply reply = SendRaw(server->port(), "GET", target);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Cache-Control"), cacheControl);
    // A revalidation keeps the rule.
    const Reply again =
        SendRaw(server->port(), "GET", target, {"If-None-Match: " + reply.header("ETag")});
    QCOMPARE(again.status, 304);
    QVERIFY(again.body.isEmpty());
    QCOMPARE(again.header("Cache-Control"), cacheControl);
}

void TestServe::curlResumesAPartialFile_data()
{
    QTest::addColumn<int>("kept"); // bytes of the file already on disk

    QTest::newRow("nothing kept") << 0;
    QTest::newRow("one byte kept") << 1;
    // Only the last byte is missing, the shortest range a resume can ask for.
    QTest::newRow("most kept") << 300 * 1024 - 1;
}

void TestServe::curlResumesAPartialFile()
{
    QFETCH(int, kept);
    QTemporaryDir local;
    QByteArray content;
    // Growing numbers instead of one repeated byte, so that joining the parts at a wrong offset
    // changes the content.
    for (int i = 0; content.size() < 300 * 1024; ++i)
        content += QByteArray::number(i * 7919) + ',';
    // The last number added may overshoot, and the expected byte counts below need exactly 307200.
    content.truncate(300 * 1024);
    WriteFile(site + "/game/resume.pak", content);
    const QString target = local.filePath("resume.pak");
    WriteFile(target, content.left(kept));

    const int before = server->logLines().size();
    // "--continue-at -" makes curl take the offset from the size of the output file, and --fail
    // turns an HTTP error into a failing exit code.
    const Run run = RunProgram(QStringLiteral("curl"),
                               {"--silent", "--show-error", "--fail", "--continue-at", "-",
                                "--output", target, server->baseUrl() + "/game/resume.pak"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == content);
    // Only the missing bytes travelled.
    QTRY_COMPARE(server->logLines().size(), before + 1);
    const QString line = server->logLines().constLast();
    // With one byte kept the line ends in " 206 307199"; with nothing kept curl asks for the whole
    // file, giving " 200 307200".
    const QString expected =
        QStringLiteral(" %1 %2").arg(kept > 0 ? 206 : 200).arg(content.size() - kept);
    QVERIFY2(line.endsWith(expected), qPrintable(line));
}

void TestServe::servesItsRequestsPerConnectionAndNoMore()
{
    // kel_serve answers 100 requests on one connection, the last with
    // "Connection: close", and then closes it.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server->port());
    QVERIFY(socket.waitForConnected(5000));
    for (int i = 1; i <= 100; ++i) {
        const Reply reply = exchange(socket, "/library.db");
        QVERIFY2(reply.status == 200, qPrintable(QStringLiteral("request %1").arg(i)));
        // Checks both ways: "close" must be announced on request 100 and on none before it.
        QCOMPARE(reply.header("Connection") == "close", i == 100);
    }
    // A 101st request on the same connection gets no answer, so exchange returns the empty Reply
    // with status 0.
    const Reply extra = exchange(socket, "/library.db");
    QCOMPARE(extra.status, 0);
    // Retried, because the socket learns of the close only while events are processed.
    QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
}

// The guiless main provides the event loop that sockets and processes need, without requiring a
// display.
QTEST_GUILESS_MAIN(TestServe)
#include "tst_serve.moc"
