// The download run without a window, driven through its signals: resume
// inside a file, parallel transfers, outcomes with reasons, manifests that
// are not manifests, and Cancel while files are being verified.
#include "base/platform.h"
#include "download/downloadrun.h"
#include "download/streamingfile.h"

#include "support/disktree.h"
#include "support/httpserver.h"
#include "support/rawhttpserver.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

const int kRunTimeout = 10000;
const int kHere = int(CurrentPlatform());

using TestDb::Game;

DownloadRun::Settings Settings(quint16 port, int connections = 6)
{
    DownloadRun::Settings s;
    s.baseUrl = QStringLiteral("http://127.0.0.1");
    s.port = port;
    s.connections = connections;
    s.backoffMs = 20; // retries stay quick in tests
    return s;
}

// Runs a patch run of the game to its end; the outcome of each path.
struct Finished
{
    QMap<QString, ItemOutcome> outcomes;
    QMap<QString, QString> reasons;
    DownloadRun::Summary summary;
    bool ended = false;
};

Finished RunToEnd(const DownloadRun::Settings& settings, DownloadMode mode = DownloadMode::Patch)
{
    Finished result;
    DownloadRun run(Game(), mode, settings);
    QObject::connect(&run, &DownloadRun::itemDone,
                     [&](int, const QString& path, ItemOutcome outcome, const QString& reason) {
                         result.outcomes.insert(path, outcome);
                         result.reasons.insert(path, reason);
                     });
    QSignalSpy finished(&run, &DownloadRun::finished);
    run.start();
    result.ended = finished.wait(kRunTimeout) || finished.count() == 1;
    result.summary = run.summary();
    return result;
}

} // namespace

class TestDownloadRun : public QObject
{
    Q_OBJECT

private slots:
    // A file cut short in one run is continued in the next one, unless the
    // kept bytes cannot be trusted to belong to the file being fetched.
    void resume_data()
    {
        QTest::addColumn<QString>("second");   // how the second run's server answers
        QTest::addColumn<bool>("rangeAsked");  // the second run asks for the rest only
        QTest::addColumn<bool>("stored");      // the file is complete after it
        QTest::addColumn<qint64>("maxResent"); // most body bytes the second run gets

        const qint64 size = 100000;
        QTest::newRow("continued") << "honour" << true << true << size - 60000;
        QTest::newRow("server ignores Range") << "ignore" << true << true << size;
        QTest::newRow("206 from the wrong byte") << "wrong start" << true << true << size + size;
        QTest::newRow("file replaced, new digest") << "replaced" << false << true << size;
        QTest::newRow("file replaced, manifest not yet")
            << "replaced, old manifest" << true << false << size;
        QTest::newRow("partial longer than expected") << "longer" << false << true << size;
    }
    void resume()
    {
        QFETCH(QString, second);
        QFETCH(bool, rangeAsked);
        QFETCH(bool, stored);
        QFETCH(qint64, maxResent);
        ScopedWorkDir work;
        const GameInfo game = Game();
        QByteArray body(100000, Qt::Uninitialized);
        for (int i = 0; i < body.size(); ++i)
            body[i] = char('a' + (i * 7) % 26);
        const QString target = QStringLiteral("U1/nick/data/a.pak");
        const QString manifestPath = QStringLiteral("srv/patch.db");
        TestDb::WriteManifest(manifestPath,
                              {{"data/a.pak", TestDb::Md5(body), body.size(), kHere}});

        // First run: the server closes after 60000 bytes.
        RawHttpServer first;
        first.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile(manifestPath));
        first.setRangedFile(QStringLiteral("nick/data/a.pak"), body, "\"v1\"",
                            RawHttpServer::RangeMode::Honour, 60000);
        DownloadRun::Settings once = Settings(first.port());
        once.attempts = 1; // no retry may fetch the rest within the first run
        Finished one = RunToEnd(once);
        QVERIFY(one.ended);
        QVERIFY(!one.summary.succeeded());
        QVERIFY(!QFile::exists(target));
        QCOMPARE(TestDb::ReadFile(StreamingFile::PartialPath(target)), body.left(60000));

        QByteArray published = body;
        QByteArray etag = "\"v1\"";
        if (second.startsWith(QLatin1String("replaced"))) {
            published = QByteArray(body.size(), 'N');
            etag = "\"v2\"";
            if (second == QLatin1String("replaced"))
                TestDb::WriteManifest(manifestPath, {{"data/a.pak", TestDb::Md5(published),
                                                      published.size(), kHere}});
        } else if (second == QLatin1String("longer")) {
            TestDb::WriteFile(StreamingFile::PartialPath(target), body + "more");
        }
        RawHttpServer again;
        again.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile(manifestPath));
        RawHttpServer::RangeMode mode = RawHttpServer::RangeMode::Honour;
        if (second == QLatin1String("ignore"))
            mode = RawHttpServer::RangeMode::Ignore;
        else if (second == QLatin1String("wrong start"))
            mode = RawHttpServer::RangeMode::WrongStart;
        again.setRangedFile(QStringLiteral("nick/data/a.pak"), published, etag, mode);
        Finished two = RunToEnd(Settings(again.port()));
        QVERIFY(two.ended);

        QCOMPARE(two.summary.succeeded(), stored);
        QCOMPARE(TestDb::ReadFile(target), stored ? published : QByteArray("<missing>"));
        QCOMPARE(again.heads().value(1).contains("Range: bytes=60000-"), rangeAsked);
        if (rangeAsked)
            QVERIFY(again.heads().value(1).contains("If-Range: \"v1\""));
        // manifest size included
        QVERIFY2(again.bodyBytesSent() - TestDb::ReadFile(manifestPath).size() <= maxResent,
                 qPrintable(QString::number(again.bodyBytesSent())));
        if (!stored) {
            QCOMPARE(two.outcomes.value(QStringLiteral("nick/data/a.pak")),
                     ItemOutcome::DigestMismatch);
            QVERIFY(two.summary.text().contains(QStringLiteral("damaged in transfer")));
        }
        // Old and new bytes are never spliced, and nothing is left beside
        // a stored file.
        const QStringList names = DiskTree::Snapshot(QStringLiteral("U1")).keys();
        if (stored)
            QCOMPARE(names, (QStringList{"nick", "nick/data", "nick/data/a.pak", "nick/patch.db"}));
    }

    // Several files fail at once, for different reasons; the others are
    // stored, and the summary names every reason in words.
    void failuresAtOnce()
    {
        ScopedWorkDir work;
        TestHttpServer server;
        const QByteArray good(5000, 'g');
        TestDb::WriteManifest(QStringLiteral("srv/patch.db"),
                              {{"gone.pak", TestDb::Md5("x"), 1, kHere},
                               {"bad.pak", TestDb::Md5(good), good.size(), kHere},
                               {"deep/er/gone.pak", TestDb::Md5("y"), 1, kHere},
                               {"good.pak", TestDb::Md5(good), good.size(), kHere}});
        server.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile("srv/patch.db"));
        server.setFile(QStringLiteral("nick/bad.pak"), QByteArray(good.size(), 'b'));
        server.setFile(QStringLiteral("nick/good.pak"), good);

        const Finished run = RunToEnd(Settings(server.port()));
        QVERIFY(run.ended);
        QCOMPARE(run.outcomes.value("nick/gone.pak"), ItemOutcome::NotOnServer);
        QCOMPARE(run.outcomes.value("nick/deep/er/gone.pak"), ItemOutcome::NotOnServer);
        QCOMPARE(run.outcomes.value("nick/bad.pak"), ItemOutcome::DigestMismatch);
        QCOMPARE(run.outcomes.value("nick/good.pak"), ItemOutcome::Stored);
        QCOMPARE(run.summary.stored, 2); // the manifest and good.pak
        QCOMPARE(run.summary.failures.size(), 3);
        QCOMPARE(run.summary.text(), QStringLiteral("3 files were not stored: 2 not found on the "
                                                    "server, 1 damaged in transfer."));
        // A failed file leaves no folder made for it, and no partial file.
        QCOMPARE(DiskTree::Snapshot(QStringLiteral("U1")).keys(),
                 (QStringList{"nick", "nick/good.pak", "nick/patch.db"}));
    }

    // A server that cannot be reached: every file says so, after retries.
    void serverUnreachable()
    {
        ScopedWorkDir work;
        const Finished run = RunToEnd(Settings(ClosedPort()));
        QVERIFY(run.ended);
        QCOMPARE(run.outcomes.value("nick/patch.db"), ItemOutcome::ServerUnreachable);
        QVERIFY(run.summary.text().contains(QStringLiteral("1 server unreachable")));
        QCOMPARE(DiskTree::Snapshot(QStringLiteral(".")).keys(), QStringList{});
    }

    // Up to `connections` files are in flight at once, and no more: more
    // than the six connections a network manager opens to one host too.
    void parallelTransfers_data()
    {
        QTest::addColumn<int>("connections");
        QTest::newRow("one") << 1;
        QTest::newRow("three") << 3;
        QTest::newRow("ten") << 10;
    }
    void parallelTransfers()
    {
        QFETCH(int, connections);
        ScopedWorkDir work;
        TestHttpServer server;
        QList<TestDb::FileRow> rows;
        const int files = qMax(6, connections + 2);
        for (int i = 0; i < files; ++i) {
            const QByteArray body(400, char('a' + i));
            const QString name = QStringLiteral("f%1.pak").arg(i);
            rows.append({name, TestDb::Md5(body), body.size(), kHere});
            server.setPieces("nick/" + name, body, 100, 40);
        }
        TestDb::WriteManifest(QStringLiteral("srv/patch.db"), rows);
        server.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile("srv/patch.db"));

        DownloadRun run(Game(), DownloadMode::Patch, Settings(server.port(), connections));
        int inFlight = 0, most = 0;
        connect(&run, &DownloadRun::itemStarted, [&] { most = qMax(most, ++inFlight); });
        connect(&run, &DownloadRun::itemDone, [&](int, const QString&, ItemOutcome outcome) {
            if (outcome != ItemOutcome::Verified)
                --inFlight;
        });
        QSignalSpy finished(&run, &DownloadRun::finished);
        run.start();
        QVERIFY(finished.wait(kRunTimeout));
        QVERIFY(run.summary().succeeded());
        QCOMPARE(run.summary().stored, files + 1);
        QCOMPARE(most, connections);
        QSet<quint16> ports;
        for (const TestHttpServer::Request& request : server.requests()) {
            if (request.target.startsWith("/nick/f"))
                ports.insert(request.clientPort);
        }
        // The network layer decides which request waits for which free
        // connection, so the count of connections varies by one or two; a
        // manager of its own would hold it to six.
        if (connections > 6)
            QVERIFY2(ports.size() > 6, qPrintable(QString::number(ports.size())));
    }

    // A manifest that does not open as one is never stored: the last good
    // copy stays, the reason is given, and no game file is fetched.
    void manifestRefused_data()
    {
        QTest::addColumn<QByteArray>("served");
        QTest::newRow("html page") << QByteArray("<html>hello</html>");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("database without files") << QByteArray("no files table");
    }
    void manifestRefused()
    {
        QFETCH(QByteArray, served);
        ScopedWorkDir work;
        TestHttpServer server;
        if (served == "no files table") {
            TestDb::WriteSql(QStringLiteral("srv/other.db"),
                             {QStringLiteral("CREATE TABLE other(x)")});
            served = TestDb::ReadFile(QStringLiteral("srv/other.db"));
        }
        server.setFile(QStringLiteral("nick/patch.db"), served);
        server.setFile(QStringLiteral("nick/a.pak"), "a");
        TestDb::WriteManifest(QStringLiteral("U1/nick/patch.db"),
                              {{"a.pak", TestDb::Md5("a"), 1, kHere}});
        const QByteArray before = TestDb::ReadFile(QStringLiteral("U1/nick/patch.db"));

        const Finished run = RunToEnd(Settings(server.port()));
        QVERIFY(run.ended);
        QVERIFY(!run.summary.succeeded());
        QCOMPARE(run.outcomes.value("nick/patch.db"), ItemOutcome::DigestMismatch);
        QVERIFY2(run.reasons.value("nick/patch.db").startsWith(QLatin1String("the manifest")),
                 qPrintable(run.reasons.value("nick/patch.db")));
        QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/patch.db")), before);
        QCOMPARE(server.requestCount(QStringLiteral("nick/a.pak")), 0);
        QCOMPARE(DiskTree::Snapshot(QStringLiteral("U1")).keys(),
                 (QStringList{"nick", "nick/patch.db"}));
    }

    // A write refused because of a link inside the game folder says so.
    void linkInsideGameFolder()
    {
        ScopedWorkDir work;
        TestHttpServer server;
        TestDb::WriteManifest(QStringLiteral("srv/patch.db"),
                              {{"data/a.pak", TestDb::Md5("a"), 1, kHere}});
        server.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile("srv/patch.db"));
        server.setFile(QStringLiteral("nick/data/a.pak"), "a");
        QDir().mkpath(QStringLiteral("elsewhere"));
        QDir().mkpath(QStringLiteral("U1/nick"));
        QVERIFY(QFile::link(QDir::current().absoluteFilePath("elsewhere"), "U1/nick/data"));

        const Finished run = RunToEnd(Settings(server.port()));
        QVERIFY(run.ended);
        QCOMPARE(run.outcomes.value("nick/data/a.pak"), ItemOutcome::UnsafePath);
        QVERIFY(run.reasons.value("nick/data/a.pak").contains(QStringLiteral("link")));
        QCOMPARE(server.requestCount(QStringLiteral("nick/data/a.pak")), 0);
        QCOMPARE(
            QDir(QStringLiteral("elsewhere")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
            QStringList());
    }

    // Cancel while large files are being verified: the run ends without
    // fetching or changing anything.
    void cancelDuringVerify()
    {
        ScopedWorkDir work;
        TestHttpServer server;
        QList<TestDb::FileRow> rows;
        const QByteArray published(8 << 20, 'p');
        const QByteArray onDisk(8 << 20, 'd');
        for (int i = 0; i < 8; ++i) {
            const QString name = QStringLiteral("big%1.pak").arg(i);
            rows.append({name, TestDb::Md5(published), published.size(), kHere});
            TestDb::WriteFile("U1/nick/" + name, onDisk);
            server.setStall("nick/" + name, published.size());
        }
        TestDb::WriteManifest(QStringLiteral("srv/patch.db"), rows);
        server.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile("srv/patch.db"));

        DownloadRun run(Game(), DownloadMode::Patch, Settings(server.port()));
        connect(&run, &DownloadRun::stageStarted, &run, [&](int stage) {
            if (stage == 2)
                run.cancel();
        });
        QSignalSpy finished(&run, &DownloadRun::finished);
        run.start();
        QVERIFY(finished.wait(kRunTimeout));
        QVERIFY(run.summary().cancelled);
        QVERIFY(!run.summary().succeeded());
        QCOMPARE(run.summary().stored, 1); // the manifest only
        for (int i = 0; i < 8; ++i)
            QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/big%1.pak").arg(i)), onDisk);
        QCOMPARE(DiskTree::Snapshot(QStringLiteral("U1/nick")).size(), 9);
    }
};

QTEST_GUILESS_MAIN(TestDownloadRun)
#include "tst_downloadrun.moc"
