// The nginx configurations the README gives for serving at scale (an
// origin, a caching edge in front of it), taken from docs/nginx/ with only
// the lines marked for the reader's own host changed, and run with
// Debian's nginx on loopback.
#include "support/nginxserver.h"
#include "support/publishtools.h"
#include "support/rawrequest.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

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

QByteArray OriginConfig(const QString& root)
{
    return Adapted(
        ReadDoc(QStringLiteral("origin.conf")),
        {{"listen 80;", "listen 127.0.0.1:@PORT@;"},
         {"root /srv/kel/output/current;", "root \"" + QFile::encodeName(root) + "\";"}});
}

QByteArray EdgeConfig(quint16 originPort)
{
    return Adapted(ReadDoc(QStringLiteral("edge.conf")),
                   {{"listen 80;", "listen 127.0.0.1:@PORT@;"},
                    {"/var/cache/nginx/kel", "@DIR@/cache"},
                    {"kel-origin.example.org:80", "127.0.0.1:" + QByteArray::number(originPort)}});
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

} // namespace

class TestNginxConfigs : public QObject
{
    Q_OBJECT

private slots:
    void nginxAcceptsThem_data();
    void nginxAcceptsThem();
    void edgeKeepsObjectsAndPassesTheLibraryThrough();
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

QTEST_GUILESS_MAIN(TestNginxConfigs)
#include "tst_nginxconfigs.moc"
