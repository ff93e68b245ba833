// Download runs with several servers: each file is asked for as the object
// its SHA-256 names, a failing server hands the request to the next one at
// once, a server that keeps failing is left out, and with one server
// everything goes as it always has. Real servers on 127.0.0.1 throughout.
#include "base/platform.h"
#include "base/portalsettings.h"
#include "download/downloadrun.h"
#include "download/partialfiles.h"
#include "library/gamepaths.h"
#include "library/libraryfetch.h"
#include "library/signature.h"

#include "support/httpserver.h"
#include "support/nginxserver.h"
#include "support/publishtools.h"
#include "support/rawhttpserver.h"
#include "support/runtoend.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/tlsfiles.h"
#include "testpaths.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

const int kRunTimeout = 20000;
const int kHere = int(CurrentPlatform());
const QStringList kNames{"a", "b", "c", "d"};

QString Sha256(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// The published tree: four game files and the manifest that lists them
// with their SHA-256 (or, as an older publisher wrote it, without).
struct Tree
{
    QMap<QString, QByteArray> bodies; // "a" .. "d"
    QByteArray manifest;
    bool withSha256 = true;

    explicit Tree(bool sha256Column = true) : withSha256(sha256Column)
    {
        for (int n = 0; n < kNames.size(); ++n) {
            QByteArray body(30000, Qt::Uninitialized);
            for (int i = 0; i < body.size(); ++i)
                body[i] = char('a' + (i * (n + 3)) % 26);
            bodies.insert(kNames.at(n), body);
        }
        QStringList sql{withSha256 ? QStringLiteral("CREATE TABLE files (filepath TEXT, crc TEXT, "
                                                    "size INTEGER, platform INTEGER, sha256 TEXT)")
                                   : QStringLiteral("CREATE TABLE files (filepath TEXT, crc TEXT, "
                                                    "size INTEGER, platform INTEGER)")};
        for (const QString& name : kNames) {
            const QByteArray& body = bodies.value(name);
            QString row = QStringLiteral("INSERT INTO files VALUES ('%1.pak', '%2', %3, %4")
                              .arg(name, TestDb::Md5(body))
                              .arg(body.size())
                              .arg(kHere);
            if (withSha256)
                row += QStringLiteral(", '%1'").arg(Sha256(body));
            sql << row + QLatin1Char(')');
        }
        TestDb::WriteSql(QStringLiteral("srv/patch.db"), sql);
        manifest = TestDb::ReadFile(QStringLiteral("srv/patch.db"));
    }

    QString object(const QString& name) const
    {
        return GamePaths::ObjectServerPath(Sha256(bodies.value(name)));
    }
    QString path(const QString& name) const { return QStringLiteral("nick/%1.pak").arg(name); }

    // Everything at the paths of today and, with SHA-256, as objects.
    void serve(TestHttpServer& server, bool objects = true) const
    {
        server.setFile(QStringLiteral("nick/patch.db"), manifest);
        for (const QString& name : kNames) {
            server.setFile(path(name), bodies.value(name));
            if (objects && withSha256)
                server.setFile(object(name), bodies.value(name));
        }
    }
    void lay(const QString& root) const
    {
        TestDb::WriteFile(root + "/nick/patch.db", manifest);
        for (const QString& name : kNames) {
            TestDb::WriteFile(root + '/' + path(name), bodies.value(name));
            TestDb::WriteFile(root + '/' + object(name), bodies.value(name));
        }
    }

    // A request's target in short: "patch", "a" for a path of today, "oa"
    // for an object.
    QString shortName(const QByteArray& target) const
    {
        const QString t = QString::fromLatin1(target).mid(1);
        if (t == QLatin1String("nick/patch.db"))
            return QStringLiteral("patch");
        if (t == GamePaths::ObjectServerPath(Sha256(manifest)))
            return QStringLiteral("opatch");
        for (const QString& name : kNames) {
            if (t == path(name))
                return name;
            if (t == object(name))
                return 'o' + name;
        }
        if (t.startsWith(QLatin1String("objects/")))
            return QStringLiteral("oother");
        return t;
    }
    QString asked(const TestHttpServer& server) const
    {
        QStringList names;
        for (const TestHttpServer::Request& request : server.requests())
            names << shortName(request.target);
        return names.join(' ');
    }
};

// Runs a run of the game to its end; the outcome of each path.
using Finished = FinishedRun;
Finished RunToEnd(const DownloadRun::Settings& settings, DownloadMode mode = DownloadMode::Patch)
{
    return ::RunToEnd(settings, mode, kRunTimeout);
}

// The run's settings as kel_portal.ini gives them: url/port, then mirrors.
DownloadRun::Settings FromIni(const QList<quint16>& ports,
                              const QString& firstBase = QStringLiteral("http://127.0.0.1"))
{
    PortalSettings portal;
    portal.strWebUrl = firstBase.toStdString();
    portal.nWebPort = ports.value(0);
    QStringList mirrors;
    for (int i = 1; i < ports.size(); ++i)
        mirrors << QStringLiteral("http://127.0.0.1:%1").arg(ports.at(i));
    portal.strMirrors = mirrors.join(QStringLiteral(", ")).toStdString();
    portal.nConnections = 1; // one file after the other: requests in a known order
    DownloadRun::Settings settings = DownloadRun::FromPortalSettings(portal);
    settings.retry.backoffMs = 20;
    // Short, yet no healthy answer on a busy machine waits as long.
    settings.retry.failoverStallMs = 2000;
    return settings;
}

// The program log's mirror lines in short: "<server> <file>: <reason>",
// "<server> skipped".
QStringList MirrorLog(const Tree& tree, const QList<quint16>& ports, const QString& firstBase)
{
    QStringList lines;
    const QStringList log = QString::fromLocal8Bit(TestDb::ReadFile(QStringLiteral("kel.log"), ""))
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& full : log) {
        const qsizetype at = full.indexOf(QLatin1String("Mirror "));
        if (at < 0)
            continue;
        QString line = full.mid(at + 7);
        for (int i = ports.size() - 1; i >= 0; --i) {
            const QString base =
                i == 0 ? firstBase : QStringLiteral("http://127.0.0.1:%1").arg(ports.at(i));
            line.replace(base + QStringLiteral(" (port %1)").arg(ports.at(i)), QString::number(i));
        }
        line.replace(QRegularExpression(QStringLiteral(" failed \\d+ times in a row.*")),
                     QStringLiteral(" skipped"));
        line.replace(QStringLiteral(" failed for nick/patch.db"), QStringLiteral(" patch"));
        for (const QString& name : kNames)
            line.replace(QStringLiteral(" failed for ") + tree.path(name), QLatin1Char(' ') + name);
        lines << line;
    }
    return lines;
}

// Version v of the game "nick" (uuid U1) as a content folder: a file every
// version shares, one whose bytes change, one only this version has, and a
// file large enough to be cut into chunks whose middle changes.
QMap<QString, QByteArray> GameVersion(int version)
{
    QByteArray big(1536 * 1024, Qt::Uninitialized);
    quint32 x = 12345;
    for (qsizetype i = 0; i < big.size(); ++i) {
        x = x * 1103515245u + 12345u;
        big[i] = char(x >> 24);
    }
    big.replace(700 * 1024, 9, "version " + QByteArray::number(version));
    QByteArray changed(30000, char('0' + version));
    return {{"data/same.pak", QByteArray(30000, 's')},
            {"data/changed.pak", changed},
            {QStringLiteral("data/only-v%1.txt").arg(version),
             "only in " + QByteArray::number(version)},
            {"data/big.pak", big}};
}

// Publishes version v from a content folder of its own into output, as the
// publisher of a running server does.
PublishTools::Run PublishVersion(const QString& work, const QString& output, int version)
{
    const QString source = QStringLiteral("%1/source-%2").arg(work).arg(version);
    PublishTools::WriteGameIni(source, QStringLiteral("nick"),
                               {QStringLiteral("title = Game"), QStringLiteral("uuid = U1")});
    const QMap<QString, QByteArray> files = GameVersion(version);
    for (auto it = files.constBegin(); it != files.constEnd(); ++it)
        TestDb::WriteFile(source + "/games/nick/files/" + it.key(), it.value());
    return PublishTools::RunProgram(QStringLiteral(KEL_PUBLISH_BINARY),
                                    {"--chunk-threshold", "1048576", source, output});
}

// The game's files on disk that differ from version v's ("" when none).
QString DiffersFrom(int version)
{
    QStringList differing;
    const QMap<QString, QByteArray> files = GameVersion(version);
    for (auto it = files.constBegin(); it != files.constEnd(); ++it)
        if (TestDb::ReadFile("U1/nick/" + it.key()) != it.value())
            differing << it.key();
    return differing.join(QStringLiteral(", "));
}

} // namespace

class TestMirrors : public QObject
{
    Q_OBJECT

private slots:
    // One run of a game of four files through up to three servers. Unless a
    // row says otherwise server 0 (url/port) has the fault and server 1
    // has everything.
    void failover_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("servers");
        QTest::addColumn<QStringList>("asked");   // per server, "-" when not counted
        QTest::addColumn<QString>("failed");      // the file that fails, if any
        QTest::addColumn<ItemOutcome>("outcome"); // its outcome
        QTest::addColumn<QString>("reason");      // the start of its reason
        QTest::addColumn<QStringList>("log");     // the mirror lines of the log

        const QString all = QStringLiteral("patch oa ob oc od");
        const auto none = ItemOutcome::Stored;
        QTest::newRow("connection refused, skipped after three")
            << "refused" << 2 << QStringList{"-", all} << "" << none << ""
            << QStringList{"0 patch: server unreachable", "0 a: server unreachable",
                           "0 b: server unreachable", "0 skipped"};
        QTest::newRow("503 for every request, skipped after three")
            << "503 all" << 2 << QStringList{"patch oa ob", all} << "" << none << ""
            << QStringList{"0 patch: the server answered with error 503",
                           "0 a: the server answered with error 503",
                           "0 b: the server answered with error 503", "0 skipped"};
        // Three failures in a row skip a server; a success in between
        // starts the count again.
        QTest::newRow("503 for three objects, a success between: not skipped")
            << "503 oa oc od" << 2 << QStringList{all, "oa oc od"} << "" << none << ""
            << QStringList{"0 a: the server answered with error 503",
                           "0 c: the server answered with error 503",
                           "0 d: the server answered with error 503"};
        QTest::newRow("503 for one object, never asked again there")
            << "503 oa" << 2 << QStringList{all, "oa"} << "" << none << ""
            << QStringList{"0 a: the server answered with error 503"};
        QTest::newRow("silence") << "stall oa" << 2 << QStringList{all, "oa"} << "" << none << ""
                                 << QStringList{"0 a: no data arrived for 2 s"};
        // A server that trickles holds a file as long as a silent one: below
        // the floor rate over a window it is left for the next.
        QTest::newRow("trickle below the floor rate")
            << "trickle oa" << 2 << QStringList{all, "oa"} << "" << none << ""
            << QStringList{"0 a: the server sent less than 4096 bytes/s for 2 s"};
        // Pieces that come in time put the stall off, over a body that takes
        // longer than one window.
        QTest::newRow("pieces 300 ms apart, longer than the window")
            << "pieces oa" << 2 << QStringList{all, ""} << "" << none << "" << QStringList{};
        QTest::newRow("body shorter than announced, rest from the next")
            << "cut oa" << 2 << QStringList{all, "oa"} << "" << none << ""
            << QStringList{"0 a: the connection was cut (15000 of 30000 bytes)"};
        QTest::newRow("tampered object")
            << "tampered oa" << 2 << QStringList{all, "oa"} << "" << none << ""
            << QStringList{"0 a: damaged in transfer (its digest is not the published one)"};
        QTest::newRow("404 for an object on a lagging mirror")
            << "lagging ob" << 2 << QStringList{all, "ob"} << "" << none << ""
            << QStringList{"0 b: the object is not there (not yet in step)"};
        QTest::newRow("third server after two failing ones")
            << "refused, 503 oa" << 3 << QStringList{"-", all, "oa"} << "" << none << ""
            << QStringList{"0 patch: server unreachable", "0 a: server unreachable",
                           "1 a: the server answered with error 503", "0 b: server unreachable",
                           "0 skipped"};
        QTest::newRow("every server fails: one more round, then the failure")
            << "503 all, both" << 2 << QStringList{"patch patch", "patch patch"} << "patch"
            << ItemOutcome::TransferFailed << "the server answered with error 503"
            << QStringList{"0 patch: the server answered with error 503",
                           "1 patch: the server answered with error 503",
                           "0 patch: the server answered with error 503",
                           "1 patch: the server answered with error 503"};
        QTest::newRow("certificate from an unknown CA")
            << "untrusted" << 2 << QStringList{"-", all} << "" << none << ""
            << QStringList{"0 patch: the server's certificate is not trusted",
                           "0 a: the server's certificate is not trusted",
                           "0 b: the server's certificate is not trusted", "0 skipped"};
        QTest::newRow("refused, then nginx")
            << "refused, nginx" << 2 << QStringList{"-", "-"} << "" << none << ""
            << QStringList{"0 patch: server unreachable", "0 a: server unreachable",
                           "0 b: server unreachable", "0 skipped"};

        // One server: no failover, and nothing in the log.
        QTest::newRow("one server, older tree: 404 for an object, then the paths")
            << "no objects" << 1 << QStringList{"patch oa a b c d"} << "" << none << ""
            << QStringList{};
        QTest::newRow("one server, tampered object: damaged, not retried")
            << "tampered oa" << 1 << QStringList{all} << "a" << ItemOutcome::DigestMismatch
            << "damaged in transfer" << QStringList{};
        // An object answered with a redirect, or with a piece of it to a
        // request for all of it, is no object: the file's path is asked, as
        // after a 404, and the server is taken for an older tree.
        QTest::newRow("one server, 302 for an object: its path")
            << "redirect oa" << 1 << QStringList{"patch oa a b c d"} << "" << none << ""
            << QStringList{};
        QTest::newRow("one server, 206 to a plain GET of an object: its path")
            << "partial oa" << 1 << QStringList{"patch oa a b c d"} << "" << none << ""
            << QStringList{};
        QTest::newRow("no mirrors key, no SHA-256: requests as they always were")
            << "503 a, no sha256" << 1 << QStringList{"patch a a a b c d"} << "a"
            << ItemOutcome::TransferFailed << "the server answered with error 503" << QStringList{};
        QTest::newRow("manifest named by the library, only as an object")
            << "manifest object" << 1 << QStringList{"opatch oa ob oc od"} << "" << none << ""
            << QStringList{};
    }
    void failover()
    {
        QFETCH(QString, fault);
        QFETCH(int, servers);
        QFETCH(QStringList, asked);
        QFETCH(QString, failed);
        QFETCH(ItemOutcome, outcome);
        QFETCH(QString, reason);
        QFETCH(QStringList, log);

        ScopedWorkDir work;
        const Tree tree(!fault.contains(QLatin1String("no sha256")));
        std::vector<std::unique_ptr<TestHttpServer>> http;
        for (int i = 0; i < servers; ++i) {
            http.push_back(std::make_unique<TestHttpServer>());
            tree.serve(*http.back(), fault != QLatin1String("no objects"));
        }
        QList<quint16> ports;
        for (const auto& server : http)
            ports << server->port();
        TestHttpServer& first = *http.at(0);
        const QByteArray& a = tree.bodies.value("a");

        if (fault.startsWith(QLatin1String("refused")))
            ports[0] = ClosedPort();
        if (fault.startsWith(QLatin1String("503 all"))) {
            first.setStatus(QStringLiteral("nick/patch.db"), 503, "busy");
            for (const QString& name : kNames)
                first.setStatus(tree.object(name), 503, "busy");
            if (fault.endsWith(QLatin1String("both")))
                http.at(1)->setStatus(QStringLiteral("nick/patch.db"), 503, "busy");
        }
        if (fault == QLatin1String("503 oa"))
            first.setStatus(tree.object("a"), 503, "busy");
        if (fault == QLatin1String("503 oa oc od"))
            for (const char* name : {"a", "c", "d"})
                first.setStatus(tree.object(QLatin1String(name)), 503, "busy");
        if (fault == QLatin1String("refused, 503 oa"))
            http.at(1)->setStatus(tree.object("a"), 503, "busy");
        if (fault == QLatin1String("stall oa"))
            first.setStall(tree.object("a"), a.size());
        if (fault == QLatin1String("trickle oa"))
            first.setPieces(tree.object("a"), a, 16, 50);
        if (fault == QLatin1String("pieces oa"))
            first.setPieces(tree.object("a"), a, 3000, 300);
        if (fault == QLatin1String("redirect oa"))
            first.setRedirect(tree.object("a"), QStringLiteral("/elsewhere"));
        if (fault == QLatin1String("partial oa"))
            first.setStatus(tree.object("a"), 206, a.left(1000));
        if (fault == QLatin1String("cut oa"))
            first.setCutAfter(tree.object("a"), a, 15000);
        if (fault == QLatin1String("tampered oa")) {
            QByteArray tampered = a;
            tampered[100] = 'X';
            first.setFile(tree.object("a"), tampered);
        }
        if (fault == QLatin1String("lagging ob")) {
            // Not yet in step: no object, and the older file at its path.
            first.setStatus(tree.object("b"), 404, "Not Found");
            first.setFile(tree.path("b"), QByteArray(30000, 'o'));
        }
        if (fault.startsWith(QLatin1String("503 a")))
            first.setStatus(tree.path("a"), 503, "busy");
        if (fault == QLatin1String("manifest object")) {
            // The library names the manifest; its path has another one.
            TestDb::WriteSql(QStringLiteral("library.db"),
                             {"CREATE TABLE games (uuid TEXT, patch_sha256 TEXT)",
                              "INSERT INTO games VALUES ('U1', '" + Sha256(tree.manifest) + "')"});
            first.setFile(GamePaths::ObjectServerPath(Sha256(tree.manifest)), tree.manifest);
            first.setStatus(QStringLiteral("nick/patch.db"), 404, "Not Found");
        }
        std::unique_ptr<NginxServer> nginx;
        QString firstBase = QStringLiteral("http://127.0.0.1");
        if (fault == QLatin1String("untrusted")) {
            // A good certificate, but its CA is not trusted here.
            tree.lay(work.filePath("served"));
            QVERIFY(MakeTestCertificates(QStringLiteral("IP:127.0.0.1")));
            nginx = std::make_unique<NginxServer>(
                work.filePath("served"), work.filePath("server.pem"), work.filePath("server.key"));
            if (!nginx->isRunning())
                QSKIP(qPrintable("nginx is not available: " + nginx->errorString()));
            ports[0] = nginx->port();
            firstBase = QStringLiteral("https://127.0.0.1");
        }
        if (fault.endsWith(QLatin1String("nginx"))) {
            tree.lay(work.filePath("served"));
            nginx = std::make_unique<NginxServer>(work.filePath("served"));
            if (!nginx->isRunning())
                QSKIP(qPrintable("nginx is not available: " + nginx->errorString()));
            ports[1] = nginx->port();
        }

        const Finished run = RunToEnd(FromIni(ports, firstBase));
        QVERIFY(run.ended);
        for (int i = 0; i < servers; ++i)
            if (asked.value(i) != QLatin1String("-"))
                QCOMPARE(tree.asked(*http.at(i)), asked.value(i));
        QCOMPARE(MirrorLog(tree, ports, firstBase), log);

        // The failing file, if any, fails as it does with one server; every
        // other file is in place with its published bytes.
        const QString failedPath =
            failed == QLatin1String("patch") ? QStringLiteral("nick/patch.db") : tree.path(failed);
        if (!failed.isEmpty()) {
            QCOMPARE(run.outcomes.value(failedPath), outcome);
            QVERIFY2(run.reasons.value(failedPath).startsWith(reason),
                     qPrintable(run.reasons.value(failedPath)));
            QCOMPARE(run.summary.failures.size(), 1);
        } else {
            QVERIFY2(run.summary.succeeded(), qPrintable(run.summary.text()));
        }
        if (failed != QLatin1String("patch")) {
            for (const QString& name : kNames)
                QCOMPARE(TestDb::ReadFile("U1/" + tree.path(name)),
                         name == failed ? QByteArray("<missing>") : tree.bodies.value(name));
        }
        // What arrived from a server that cut the body is continued on the
        // next one, without a validator from the first.
        if (fault == QLatin1String("trickle oa"))
            first.setPieces(tree.object("a"), a, 16, 50);
        if (fault == QLatin1String("pieces oa"))
            first.setPieces(tree.object("a"), a, 3000, 300);
        if (fault == QLatin1String("redirect oa"))
            first.setRedirect(tree.object("a"), QStringLiteral("/elsewhere"));
        if (fault == QLatin1String("partial oa"))
            first.setStatus(tree.object("a"), 206, a.left(1000));
        if (fault == QLatin1String("cut oa")) {
            const TestHttpServer::Request rest = http.at(1)->requests().value(0);
            QCOMPARE(rest.header("Range"), QByteArray("bytes=15000-"));
            QCOMPARE(rest.header("If-Range"), QByteArray());
        }
    }

    // Without a key the library's and the manifest's SHA-256 still decide:
    // the client, the manifest and the game files come as objects, and one
    // that differs from its SHA-256 was damaged on the way.
    void objectsWithoutKey_data()
    {
        QTest::addColumn<bool>("tampered"); // the client's object differs from its row
        QTest::newRow("objects only") << false;
        QTest::newRow("client object tampered") << true;
    }
    void objectsWithoutKey()
    {
        QFETCH(bool, tampered);
        ScopedWorkDir work;
        const Tree tree;
        const QByteArray client("#!/bin/sh\necho client\n");
        const QString clientName =
            QStringLiteral("client_%1_1_0").arg(QString::fromLatin1(PlatformName(kHere)));
        TestDb::WriteSql(
            QStringLiteral("library.db"),
            {"CREATE TABLE games (title TEXT, uuid TEXT, nickname TEXT, kel_major_version "
             "INTEGER, kel_minor_version INTEGER, patch_sha256 TEXT)",
             "INSERT INTO games VALUES ('Game', 'U1', 'nick', 1, 0, '" + Sha256(tree.manifest) +
                 "')",
             "CREATE TABLE clients (name TEXT, filepath TEXT, crc TEXT, size INTEGER, sha256 TEXT)",
             QStringLiteral("INSERT INTO clients VALUES ('%1', '%1/kel_client', '%2', %3, '%4')")
                 .arg(clientName, TestDb::Md5(client))
                 .arg(client.size())
                 .arg(Sha256(client))});
        TestHttpServer server; // the objects only, as a store that has nothing else
        server.setFile(GamePaths::ObjectServerPath(Sha256(tree.manifest)), tree.manifest);
        for (const QString& name : kNames)
            server.setFile(tree.object(name), tree.bodies.value(name));
        QByteArray sent = client;
        if (tampered)
            sent[3] = 'X';
        server.setFile(GamePaths::ObjectServerPath(Sha256(client)), sent);

        const Finished run = RunToEnd(FromIni({server.port()}), DownloadMode::Download);
        QVERIFY(run.ended);
        QCOMPARE(tree.asked(server), QStringLiteral("oother opatch oa ob oc od"));
        QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/kel_client")),
                 tampered ? QByteArray("<missing>") : client);
        for (const QString& name : kNames)
            QCOMPARE(TestDb::ReadFile("U1/" + tree.path(name)), tree.bodies.value(name));
        if (tampered) {
            QCOMPARE(run.outcomes.value(QStringLiteral("kel_client")), ItemOutcome::DigestMismatch);
            QCOMPARE(run.reasons.value(QStringLiteral("kel_client")),
                     QStringLiteral("damaged in transfer (its digest is not the published one)"));
        } else {
            QVERIFY2(run.summary.succeeded(), qPrintable(run.summary.text()));
        }
    }

    // A partial object kept by an earlier run is continued on whichever
    // server has it: a plain range, no If-Range, and only the rest sent.
    void partialObjectOnAnotherMirror()
    {
        ScopedWorkDir work;
        const Tree tree;
        const QByteArray& a = tree.bodies.value("a");
        {
            // The first run: one server, which cuts the object short.
            RawHttpServer origin;
            origin.setFile(QStringLiteral("nick/patch.db"), tree.manifest);
            origin.setRangedFile(tree.object("a"), a, "\"v1\"", RawHttpServer::RangeMode::Honour,
                                 12000);
            for (const QString& name : kNames.mid(1))
                origin.setFile(tree.object(name), tree.bodies.value(name));
            DownloadRun::Settings once = FromIni({origin.port()});
            once.retry.attempts = 1;
            const Finished first = RunToEnd(once);
            QVERIFY(first.ended);
            QCOMPARE(first.outcomes.value(tree.path("a")), ItemOutcome::TransferFailed);
            QCOMPARE(TestDb::ReadFile(PartialFiles::PartialPath("U1/" + tree.path("a"))),
                     a.left(12000));
        }
        // The second: the first server is gone, a mirror has the tree.
        TestHttpServer mirror;
        tree.serve(mirror);
        const Finished second = RunToEnd(FromIni({ClosedPort(), mirror.port()}));
        QVERIFY(second.ended);
        QVERIFY2(second.summary.succeeded(), qPrintable(second.summary.text()));
        QCOMPARE(TestDb::ReadFile("U1/" + tree.path("a")), a);
        QCOMPARE(tree.asked(mirror), QStringLiteral("patch oa"));
        const TestHttpServer::Request rest = mirror.requests().value(1);
        QCOMPARE(rest.header("Range"), QByteArray("bytes=12000-"));
        QCOMPARE(rest.header("If-Range"), QByteArray());
    }

    // kel_publish publishes the next version into the served tree while a
    // run is between two requests (the server holds the run's next request
    // until the publish is done). Every file the run stores has the digest
    // its manifest names, the run ends complete with one version (the
    // previous trees' objects stay served), and the next run, reading the
    // new library, brings the new version, a changed chunked file from its
    // chunks.
    void publishDuringRun_data()
    {
        QTest::addColumn<bool>("installed"); // version 1 is installed, the run patches to 2
        QTest::addColumn<int>("answered");   // requests the run made before the publish
        QTest::addColumn<bool>("pinned");    // the kept library names the manifest's SHA-256
        QTest::addColumn<bool>("newer");     // the run installs the version just published

        QTest::newRow("before the manifest") << false << 0 << true << false;
        QTest::newRow("before the manifest, older library without its digest")
            << false << 0 << false << true;
        QTest::newRow("after the manifest") << false << 1 << true << false;
        QTest::newRow("among the game files") << false << 3 << true << false;
        // The patch asks for the manifest, big.pak's chunk index, its
        // changed chunk, then the other changed files.
        QTest::newRow("patching, at the chunk index") << true << 1 << true << false;
        QTest::newRow("patching, at a chunk") << true << 2 << true << false;
    }
    void publishDuringRun()
    {
        QFETCH(bool, installed);
        QFETCH(int, answered);
        QFETCH(bool, pinned);
        QFETCH(bool, newer);

        ScopedWorkDir work;
        const QString output = work.filePath("output");
        const GameInfo game = TestDb::Game();
        TestHttpServer server;
        server.serveFolder(PublishTools::Served(output));
        const DownloadRun::Settings settings = FromIni({server.port()});
        // Publishes a version, and the launcher reads its library.
        const auto publishAndRead = [&](int version) {
            const PublishTools::Run publish = PublishVersion(work.path(), output, version);
            QVERIFY2(publish.exitCode == 0, qPrintable(publish.err));
            QFile::remove("library.db");
            QVERIFY(QFile::copy(PublishTools::Served(output) + "/library.db", "library.db"));
        };
        int version = 1;
        publishAndRead(version);
        if (installed) {
            const Finished before = RunToEnd(settings);
            QVERIFY2(before.summary.succeeded(), qPrintable(before.summary.text()));
            publishAndRead(++version);
        }
        if (!pinned) {
            const PublishTools::Run unpin = PublishTools::RunProgram(
                QStringLiteral("sqlite3"), {"library.db", "UPDATE games SET patch_sha256 = NULL"});
            QVERIFY2(unpin.exitCode == 0, qPrintable(unpin.err));
        }

        server.clearRequests();
        server.holdAfter(answered);
        FinishedRun first;
        {
            DownloadRun run(game, DownloadMode::Patch, settings);
            QObject::connect(
                &run, &DownloadRun::itemDone,
                [&](int, const QString& path, ItemOutcome outcome, const QString& reason) {
                    first.outcomes.insert(path, outcome);
                    first.reasons.insert(path, reason);
                });
            QSignalSpy finished(&run, &DownloadRun::finished);
            run.start();
            QTRY_VERIFY_WITH_TIMEOUT(server.heldCount() == 1 || run.isFinished(), kRunTimeout);
            QVERIFY2(!run.isFinished(), "the run ended before the publish");
            const PublishTools::Run publish = PublishVersion(work.path(), output, version + 1);
            server.release();
            QVERIFY2(publish.exitCode == 0, qPrintable(publish.err));
            QVERIFY(finished.wait(kRunTimeout) || finished.count() == 1);
            first.summary = run.summary();
        }
        const int firstEnds = newer ? version + 1 : version;
        const QMap<QString, QByteArray> firstFiles = GameVersion(firstEnds);
        for (auto it = first.outcomes.constBegin(); it != first.outcomes.constEnd(); ++it) {
            const QString file = it.key().mid(5); // "nick/..."
            if (it.value() != ItemOutcome::Stored || !firstFiles.contains(file))
                continue;
            QCOMPARE(TestDb::ReadFile("U1/" + it.key()), firstFiles.value(file));
        }
        QVERIFY2(first.summary.succeeded(), qPrintable(first.summary.text()));
        QCOMPARE(DiffersFrom(firstEnds), QString());
        QVERIFY(QFileInfo::exists(GamePaths::MarkerPath(game)));
        QVERIFY(!GamePaths::IsIncomplete(game));

        // The next start reads the new library; its run brings the new
        // version.
        QFile::remove("library.db");
        QVERIFY(QFile::copy(PublishTools::Served(output) + "/library.db", "library.db"));
        const Finished second = RunToEnd(settings);
        QVERIFY(second.ended);
        QVERIFY2(second.summary.succeeded(), qPrintable(second.summary.text()));
        QCOMPARE(DiffersFrom(version + 1), QString());
        QVERIFY(QFileInfo::exists(GamePaths::MarkerPath(game)));
        QVERIFY(!GamePaths::IsIncomplete(game));
        if (firstEnds == version)
            QVERIFY2(second.summary.bytesReused > 0, "the chunked file was fetched whole");
    }

    // A mirror still serving the previous signed library (not yet in step
    // with the publish the launcher accepted last) is left for the next
    // server, which hands out the current one; the log says why.
    void laggingLibraryMirror()
    {
        ScopedWorkDir work;
        const QString output = work.filePath("output");
        const QString key = work.filePath("key.pem");
        const PublishTools::Run made =
            PublishTools::RunProgram(QStringLiteral(KEL_PUBLISH_BINARY), {"--new-key", key});
        const QString publicKey = made.out.section(QStringLiteral("public_key = "), 1).trimmed();
        QVERIFY2(!publicKey.isEmpty(), qPrintable(made.out + made.err));
        const auto publish = [&](int version) {
            const QString source = QStringLiteral("%1/source-%2").arg(work.path()).arg(version);
            PublishTools::WriteGameIni(
                source, QStringLiteral("nick"),
                {QStringLiteral("title = Game"), QStringLiteral("uuid = U1")});
            TestDb::WriteFile(source + "/games/nick/files/a.pak",
                              "version " + QByteArray::number(version));
            const PublishTools::Run run = PublishTools::RunProgram(
                QStringLiteral(KEL_PUBLISH_BINARY), {"--key", key, source, output});
            QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        };
        // The mirror keeps a copy of the first publish; the origin has the
        // second.
        publish(1);
        const QString lagging = work.filePath("lagging");
        for (const QString name : {"library.db", "library.db.sig"})
            TestDb::WriteFile(lagging + '/' + name,
                              TestDb::ReadFile(PublishTools::Served(output) + '/' + name));
        publish(2);
        const QByteArray current = TestDb::ReadFile(PublishTools::Served(output) + "/library.db");
        TestHttpServer origin;
        origin.serveFolder(PublishTools::Served(output));
        TestHttpServer mirror;
        mirror.serveFolder(lagging);

        LibraryFetch::Setup setup;
        setup.keyConfigured = true;
        setup.publicKey = Signature::ParsePublicKey(publicKey);
        // An earlier start accepted the second publish from the origin.
        setup.servers = {{origin.baseUrl(), origin.port()}};
        {
            LibraryFetch fetch;
            QSignalSpy finished(&fetch, &LibraryFetch::finished);
            fetch.start(setup);
            QVERIFY(finished.wait(kRunTimeout));
            QCOMPARE(fetch.outcome(), LibraryFetch::Outcome::Stored);
        }
        // Now the lagging mirror is asked first.
        setup.servers = {{mirror.baseUrl(), mirror.port()}, {origin.baseUrl(), origin.port()}};
        origin.clearRequests();
        LibraryFetch fetch;
        QSignalSpy finished(&fetch, &LibraryFetch::finished);
        fetch.start(setup);
        QVERIFY(finished.wait(kRunTimeout));
        QCOMPARE(fetch.outcome(), LibraryFetch::Outcome::Stored);
        QCOMPARE(TestDb::ReadFile(QStringLiteral("library.db")), current);
        QCOMPARE(mirror.requestCount(QStringLiteral("library.db")), 1);
        QCOMPARE(origin.requestCount(QStringLiteral("library.db")), 1);
        const QString log = QString::fromLocal8Bit(TestDb::ReadFile(QStringLiteral("kel.log"), ""));
        const QString line = QStringLiteral("library.db from %1 not used: its serial ")
                                 .arg(setup.servers.at(0).label());
        QVERIFY2(log.contains(line) && log.contains(QLatin1String("is older than serial")),
                 qPrintable(log));
    }
};

QTEST_MAIN(TestMirrors)
#include "tst_mirrors.moc"
