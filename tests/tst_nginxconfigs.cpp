// The nginx configurations the README gives for serving at scale (an
// origin, a caching edge in front of it), taken from docs/nginx/ with only
// the lines marked for the reader's own host changed, and run with
// Debian's nginx on loopback; and the launcher behind a LAN cache of the
// kind players run for game stores (bench/lancache.conf), which keeps
// every answer for years whatever the headers say.
#include "library/libraryfetch.h"
#include "library/signature.h"
#include "support/nginxserver.h"
#include "support/publishtools.h"
#include "support/rawrequest.h"
#include "testpaths.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <vector>

using namespace PublishTools;

namespace {

const QByteArray kObjectPath =
    "/objects/2c/2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

QByteArray ReadDoc(const QString& name)
{
    QFile file(QStringLiteral(KEL_SOURCE_DIR "/docs/nginx/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The configuration with each of the reader's lines replaced; a line that
// is not there (the document changed) leaves the result empty.
QByteArray Adapted(QByteArray config, const QList<QPair<QByteArray, QByteArray>>& changes)
{
    for (const auto& change : changes) {
        if (config.count(change.first) != 1)
            return QByteArray();
        config.replace(change.first, change.second);
    }
    return config;
}

// rate (nginx's limit_rate, "" for none) holds every answer of the origin
// to that many bytes a second.
QByteArray OriginConfig(const QString& root, const QByteArray& rate = QByteArray())
{
    const QByteArray limit = rate.isEmpty() ? QByteArray() : "\n    limit_rate " + rate + ";";
    return Adapted(
        ReadDoc(QStringLiteral("origin.conf")),
        {{"listen 80;", "listen 127.0.0.1:@PORT@;"},
         {"root /srv/kel/output/current;", "root \"" + QFile::encodeName(root) + "\";" + limit}});
}

QByteArray EdgeConfig(quint16 originPort)
{
    return Adapted(ReadDoc(QStringLiteral("edge.conf")),
                   {{"listen 80;", "listen 127.0.0.1:@PORT@;"},
                    {"/var/cache/nginx/kel", "@DIR@/cache"},
                    {"kel-origin.example.org:80", "127.0.0.1:" + QByteArray::number(originPort)}});
}

// The LAN cache's configuration from the bench, in front of the origin at
// originPort.
QByteArray LanCacheConfig(quint16 originPort)
{
    QFile file(QStringLiteral(KEL_SOURCE_DIR "/bench/lancache.conf"));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll().replace("@ORIGIN@", "127.0.0.1:" + QByteArray::number(originPort));
}

// How often the origin was asked for target.
int Fetches(const NginxServer& server, const QByteArray& target)
{
    int count = 0;
    for (const QString& line : server.accessLog()) {
        if (line.contains(QStringLiteral("\"GET %1 ").arg(QString::fromLatin1(target))))
            ++count;
    }
    return count;
}

// Bytes the origin sent for target, over all its answers.
qint64 BytesSent(const NginxServer& server, const QByteArray& target)
{
    // "GET <target> HTTP/1.1" <status> <bytes>
    const QRegularExpression answer(
        QStringLiteral("\"GET %1 [^\"]*\" [0-9]+ ([0-9]+)")
            .arg(QRegularExpression::escape(QString::fromLatin1(target))));
    qint64 bytes = 0;
    for (const QString& line : server.accessLog()) {
        const QRegularExpressionMatch match = answer.match(line);
        if (match.hasMatch())
            bytes += match.captured(1).toLongLong();
    }
    return bytes;
}

} // namespace

class TestNginxConfigs : public QObject
{
    Q_OBJECT

private slots:
    void nginxAcceptsThem_data();
    void nginxAcceptsThem();
    void edgeKeepsObjectsAndPassesTheLibraryThrough();
    void edgeFetchesASlowObjectOnceForManyClients();
    void lanCacheShowsANewPublishAtTheNextStart();
};

void TestNginxConfigs::nginxAcceptsThem_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::newRow("origin") << OriginConfig(QStringLiteral("/tmp"));
    QTest::newRow("edge") << EdgeConfig(8080);
}

void TestNginxConfigs::nginxAcceptsThem()
{
    QFETCH(QByteArray, config);
    QVERIFY2(!config.isEmpty(), "a line the test changes is missing from the document");
    const QString problem = NginxServer::Check({config, {}});
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestNginxConfigs::edgeKeepsObjectsAndPassesTheLibraryThrough()
{
    QTemporaryDir tree;
    WriteFile(tree.filePath("library.db"), "library");
    WriteFile(tree.path() + QString::fromLatin1(kObjectPath), "hello");
    NginxServer origin(NginxServer::Config{OriginConfig(tree.path()), {}});
    QVERIFY2(origin.isRunning(), qPrintable(origin.errorString()));
    NginxServer edge(NginxServer::Config{EdgeConfig(origin.port()), {}});
    QVERIFY2(edge.isRunning(), qPrintable(edge.errorString()));

    // Two clients fetch the object: the origin sends it once.
    const QByteArray forGood = "public, max-age=31536000, immutable";
    const Reply first = SendWithCurl(edge.port(), kObjectPath);
    const Reply second = SendRaw(edge.port(), "GET", kObjectPath);
    for (const Reply& reply : {first, second}) {
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray("hello"));
        QCOMPARE(reply.header("Cache-Control"), forGood);
    }
    QCOMPARE(second.header("X-Cache-Status"), QByteArray("HIT"));
    QTRY_COMPARE(Fetches(origin, kObjectPath), 1);

    // The library goes through to the origin each time, and a client
    // holding the current copy gets a 304 without a body.
    const Reply library = SendRaw(edge.port(), "GET", "/library.db");
    QCOMPARE(library.status, 200);
    QCOMPARE(library.header("Cache-Control"), QByteArray("no-cache"));
    QVERIFY(!library.header("ETag").isEmpty());
    const Reply again =
        SendWithCurl(edge.port(), "/library.db", {"If-None-Match: " + library.header("ETag")});
    QCOMPARE(again.status, 304);
    QVERIFY(again.body.isEmpty());
    const Reply changed = SendRaw(edge.port(), "GET", "/library.db", {"If-None-Match: \"old\""});
    QCOMPARE(changed.status, 200);
    QTRY_COMPARE(Fetches(origin, "/library.db"), 3);
    // A missing object is not kept by the edge: once it arrives, it is served.
    const QByteArray later =
        "/objects/ab/abababababababababababababababababababababababababababababababab";
    QCOMPARE(SendRaw(edge.port(), "GET", later).status, 404);
    WriteFile(tree.path() + QString::fromLatin1(later), "arrived");
    QCOMPARE(SendRaw(edge.port(), "GET", later).body, QByteArray("arrived"));
}

// Many players start the same install at once while the origin is slow:
// the object takes longer to come from the origin than nginx waits for a
// fetch in flight by default (5 s). Every client still gets the whole
// object, and the origin sends each of its bytes once.
void TestNginxConfigs::edgeFetchesASlowObjectOnceForManyClients()
{
    QTemporaryDir tree;
    // More than one slice: the first alone takes over 6 s at the origin's rate.
    QByteArray body(1300 * 1024, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(body.data()), body.size() / 4);
    const QByteArray path =
        "/objects/5e/5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";
    WriteFile(tree.path() + QString::fromLatin1(path), body);
    NginxServer origin(NginxServer::Config{OriginConfig(tree.path(), "160k"), {}});
    QVERIFY2(origin.isRunning(), qPrintable(origin.errorString()));
    NginxServer edge(NginxServer::Config{EdgeConfig(origin.port()), {}});
    QVERIFY2(edge.isRunning(), qPrintable(edge.errorString()));

    constexpr int kClients = 20;
    QTemporaryDir received;
    std::vector<std::unique_ptr<QProcess>> clients;
    for (int i = 0; i < kClients; ++i) {
        auto curl = std::make_unique<QProcess>();
        curl->start(QStringLiteral("curl"),
                    {QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("-o"),
                     received.filePath(QString::number(i)),
                     QStringLiteral("http://127.0.0.1:%1%2")
                         .arg(edge.port())
                         .arg(QString::fromLatin1(path))});
        clients.push_back(std::move(curl));
    }
    for (int i = 0; i < kClients; ++i) {
        QVERIFY(clients.at(i)->waitForFinished(60000));
        QCOMPARE(clients.at(i)->exitCode(), 0);
        QFile got(received.filePath(QString::number(i)));
        QVERIFY(got.open(QIODevice::ReadOnly));
        QVERIFY2(got.readAll() == body, qPrintable(QString::number(i)));
    }
    QTRY_COMPARE(BytesSent(origin, path), qint64(body.size()));
    QCOMPARE(Fetches(origin, path), 2); // one for each slice
}

// Behind a cache that keeps library.db and its signature for years, a
// launcher still sees a new publish at its next start: from the library it
// holds it asks for that library's successor, which no cache can have kept
// wrong (a 404 is not kept; a successor never changes), and checks it as
// any library (signature, serial).
void TestNginxConfigs::lanCacheShowsANewPublishAtTheNextStart()
{
    QTemporaryDir work;
    const QString source = work.filePath(QStringLiteral("source"));
    const QString output = work.filePath(QStringLiteral("output"));
    const QString key = work.filePath(QStringLiteral("key.pem"));
    const Run made = RunProgram(QStringLiteral(KEL_PUBLISH_BINARY), {"--new-key", key});
    QCOMPARE(made.exitCode, 0);
    const QRegularExpressionMatch printed =
        QRegularExpression(QStringLiteral("^public_key = (\\S+)$"),
                           QRegularExpression::MultilineOption)
            .match(made.out);
    QVERIFY(printed.hasMatch());
    WriteGameIni(source, "demo", {"title = Demo", "uuid = U-demo", "platforms = linux"});
    const auto publish = [&](const QByteArray& content) {
        WriteFile(source + "/games/demo/files/data.txt", content);
        const Run run =
            RunProgram(QStringLiteral(KEL_PUBLISH_BINARY), {"--key", key, source, output});
        return run.exitCode == 0 ? TestDb::ReadFile(Served(output) + "/library.db") : QByteArray();
    };
    const QByteArray first = publish("first");
    QVERIFY(!first.isEmpty());
    NginxServer origin(NginxServer::Config{OriginConfig(Served(output)), {}});
    QVERIFY2(origin.isRunning(), qPrintable(origin.errorString()));
    const QByteArray config = LanCacheConfig(origin.port());
    QVERIFY(!config.isEmpty());
    NginxServer lan(NginxServer::Config{config, {}});
    QVERIFY2(lan.isRunning(), qPrintable(lan.errorString()));

    const QString home = work.filePath(QStringLiteral("launcher"));
    QVERIFY(QDir().mkpath(home));
    LibraryFetch::Setup setup;
    setup.servers = {{QStringLiteral("http://127.0.0.1"), lan.port()}};
    setup.keyConfigured = true;
    setup.publicKey = Signature::ParsePublicKey(printed.captured(1));
    setup.libraryPath = home + QStringLiteral("/library.db");
    setup.serialPath = home + QStringLiteral("/library.serial");
    setup.keyRecordPath = home + QStringLiteral("/library.key");
    setup.validatorsPath = home + QStringLiteral("/library.validators");
    const auto start = [&setup] {
        LibraryFetch fetch;
        QSignalSpy finished(&fetch, &LibraryFetch::finished);
        fetch.start(setup);
        return finished.wait(20000) ? fetch.outcome() : LibraryFetch::Outcome::NotFetched;
    };
    QCOMPARE(start(), LibraryFetch::Outcome::Stored);
    QCOMPARE(TestDb::ReadFile(setup.libraryPath), first);

    const QByteArray second = publish("second");
    QVERIFY(!second.isEmpty() && second != first);
    // The cache still hands out the first library...
    QCOMPARE(SendRaw(lan.port(), "GET", "/library.db").body, first);
    // ...and the next start brings the second all the same.
    QCOMPARE(start(), LibraryFetch::Outcome::Stored);
    QCOMPARE(TestDb::ReadFile(setup.libraryPath), second);
    // Later starts keep it: the first library, still served, is older.
    start();
    QCOMPARE(TestDb::ReadFile(setup.libraryPath), second);
}

QTEST_GUILESS_MAIN(TestNginxConfigs)
#include "tst_nginxconfigs.moc"
