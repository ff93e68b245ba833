// The download run without a window, driven through its signals: resume
// inside a file, parallel transfers, outcomes with reasons, manifests that
// are not manifests, and Cancel while files are being verified.
#include "base/platform.h"
#include "download/downloadrun.h"
#include "download/partialfiles.h"
#include "download/rundefaults.h"
#include "library/gamepaths.h"

#include "support/disktree.h"
#include "support/httpserver.h"
#include "support/rawhttpserver.h"
#include "support/runtoend.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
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
    s.retry.backoffMs = 20; // retries stay quick in tests
    return s;
}

// Runs a run of the game to its end; the outcome of each path.
using Finished = FinishedRun;
Finished RunToEnd(const DownloadRun::Settings& settings, DownloadMode mode = DownloadMode::Patch)
{
    return ::RunToEnd(settings, mode, kRunTimeout);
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
        // Nothing past the end can be asked for: such a partial starts over.
        QTest::newRow("partial as long as the file") << "as long" << false << true << size;
        QTest::newRow("416 for the range") << "416" << true << true << size;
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
        once.retry.attempts = 1; // no retry may fetch the rest within the first run
        Finished one = RunToEnd(once);
        QVERIFY(one.ended);
        QVERIFY(!one.summary.succeeded());
        QVERIFY(!QFile::exists(target));
        QCOMPARE(TestDb::ReadFile(PartialFiles::PartialPath(target)), body.left(60000));

        QByteArray published = body;
        QByteArray etag = "\"v1\"";
        if (second.startsWith(QLatin1String("replaced"))) {
            published = QByteArray(body.size(), 'N');
            etag = "\"v2\"";
            if (second == QLatin1String("replaced"))
                TestDb::WriteManifest(manifestPath, {{"data/a.pak", TestDb::Md5(published),
                                                      published.size(), kHere}});
        } else if (second == QLatin1String("longer")) {
            TestDb::WriteFile(PartialFiles::PartialPath(target), body + "more");
        } else if (second == QLatin1String("as long")) {
            TestDb::WriteFile(PartialFiles::PartialPath(target), QByteArray(body.size(), 'z'));
        }
        RawHttpServer again;
        again.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile(manifestPath));
        RawHttpServer::RangeMode mode = RawHttpServer::RangeMode::Honour;
        if (second == QLatin1String("ignore"))
            mode = RawHttpServer::RangeMode::Ignore;
        else if (second == QLatin1String("wrong start"))
            mode = RawHttpServer::RangeMode::WrongStart;
        else if (second == QLatin1String("416"))
            mode = RawHttpServer::RangeMode::Refuse;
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
        // A failed file leaves no folder made for it, and no partial file;
        // the game is recorded as incomplete.
        QCOMPARE(DiskTree::Snapshot(QStringLiteral("U1")).keys(),
                 (QStringList{"kel_run.incomplete", "nick", "nick/good.pak", "nick/patch.db"}));
    }

    // Whatever holds the name of the incomplete record (a folder, a link,
    // a link to nowhere) is replaced by the record, never written through,
    // and gone once a run ends well; the tile would otherwise say
    // "Incomplete" for good.
    void incompleteRecordReplaced_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("fails"); // a file of the run fails: the record stays
        for (const bool fails : {false, true}) {
            const QString end =
                fails ? QStringLiteral(", a file fails") : QStringLiteral(", ends well");
            QTest::newRow(qPrintable("folder" + end)) << "folder" << fails;
            QTest::newRow(qPrintable("link to a file" + end)) << "link" << fails;
            QTest::newRow(qPrintable("link to nowhere" + end)) << "dangling" << fails;
        }
    }
    void incompleteRecordReplaced()
    {
        QFETCH(QString, kind);
        QFETCH(bool, fails);
        ScopedWorkDir work;
        TestHttpServer server;
        const QByteArray good(5000, 'g');
        QList<TestDb::FileRow> rows{{"good.pak", TestDb::Md5(good), good.size(), kHere}};
        if (fails)
            rows.append({"gone.pak", TestDb::Md5("x"), 1, kHere});
        TestDb::WriteManifest(QStringLiteral("srv/patch.db"), rows);
        server.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile("srv/patch.db"));
        server.setFile(QStringLiteral("nick/good.pak"), good);
        const QString record = QStringLiteral("U1/kel_run.incomplete");
        TestDb::WriteFile(QStringLiteral("outside.txt"), "the player's");
        QDir().mkpath(QStringLiteral("U1"));
        if (kind == QLatin1String("folder"))
            TestDb::WriteFile(record + QStringLiteral("/inside.txt"), "x");
        else if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(work.filePath(QStringLiteral("outside.txt")), record));
        else
            QVERIFY(QFile::link(work.filePath(QStringLiteral("nowhere")), record));

        const Finished run = RunToEnd(Settings(server.port()));
        QVERIFY(run.ended);
        QCOMPARE(run.outcomes.value("nick/good.pak"), ItemOutcome::Stored);
        const QFileInfo after(record);
        if (fails) {
            QVERIFY(after.isFile() && !after.isSymLink());
            QCOMPARE(TestDb::ReadFile(record), QByteArray());
        } else {
            QVERIFY2(!after.exists() && !after.isSymLink(), qPrintable(record));
        }
        QCOMPARE(TestDb::ReadFile(QStringLiteral("outside.txt")), QByteArray("the player's"));
        QVERIFY(!QFileInfo::exists(QStringLiteral("nowhere")));
        QVERIFY(!TestDb::ReadFile(QStringLiteral("kel.log"), {}).contains("Could not record"));
    }

    // A server that cannot be reached: every file says so, after retries.
    void serverUnreachable()
    {
        ScopedWorkDir work;
        const Finished run = RunToEnd(Settings(ClosedPort()));
        QVERIFY(run.ended);
        QCOMPARE(run.outcomes.value("nick/patch.db"), ItemOutcome::ServerUnreachable);
        QVERIFY(run.summary.text().contains(QStringLiteral("1 server unreachable")));
        // Nothing but the program log, which names the file and why.
        QCOMPARE(DiskTree::Snapshot(QStringLiteral(".")).keys(), QStringList{"kel.log"});
        QVERIFY(TestDb::ReadFile(QStringLiteral("kel.log"))
                    .contains("Not stored: nick/patch.db: server unreachable\n"));
    }

    // Files of their own connection: up to `connections` in flight at once,
    // and no more (more than the six connections a network manager opens to
    // one host too). Small files go several to a connection, behind each
    // other; this server loses a request sent behind another (it reads the
    // next request from the socket anew), so the bytes it sends belong to
    // other files: each such file is fetched again alone, every file is
    // stored, and the run sends no more behind others.
    void parallelTransfers_data()
    {
        QTest::addColumn<int>("connections");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("most"); // files in flight at most; 0: connections
        const int big = int(RunDefaults::kSmallFileBytes) + 1;
        QTest::newRow("one") << 1 << big << 0;
        QTest::newRow("three") << 3 << big << 0;
        QTest::newRow("ten") << 10 << big << 0;
        // One connection is one request at a time, whatever the size.
        QTest::newRow("small files, one connection") << 1 << 400 << 1;
        QTest::newRow("small files, two connections")
            << 2 << 400 << 2 * RunDefaults::kRequestsPerConnection;
        QTest::newRow("small files, three connections")
            << 3 << 400 << 3 * RunDefaults::kRequestsPerConnection;
    }
    void parallelTransfers()
    {
        QFETCH(int, connections);
        QFETCH(int, size);
        QFETCH(int, most);
        const bool small = quint64(size) <= RunDefaults::kSmallFileBytes;
        ScopedWorkDir work;
        TestHttpServer server;
        QList<TestDb::FileRow> rows;
        const int files = small ? 8 * connections : qMax(6, connections + 2);
        for (int i = 0; i < files; ++i) {
            // Distinct bodies of one length: a body that went to the wrong
            // file shows only in its digest.
            QByteArray body(size, char('a' + i % 26));
            body.replace(0, 4, QByteArray::number(1000 + i));
            const QString name = QStringLiteral("f%1.pak").arg(i);
            rows.append({name, TestDb::Md5(body), body.size(), kHere});
            server.setPieces("nick/" + name, body, qMax(100, size / 4), 40);
        }
        TestDb::WriteManifest(QStringLiteral("srv/patch.db"), rows);
        server.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile("srv/patch.db"));

        DownloadRun run(Game(), DownloadMode::Patch, Settings(server.port(), connections));
        // By id: a file fetched again alone starts twice.
        QSet<int> inFlight;
        int seen = 0;
        connect(&run, &DownloadRun::itemStarted, [&](int id) {
            inFlight.insert(id);
            seen = qMax(seen, int(inFlight.size()));
        });
        connect(&run, &DownloadRun::itemDone, [&](int id) { inFlight.remove(id); });
        QSignalSpy finished(&run, &DownloadRun::finished);
        run.start();
        QVERIFY(finished.wait(kRunTimeout));
        QVERIFY2(run.summary().succeeded(), qPrintable(run.summary().text()));
        QCOMPARE(run.summary().stored, files + 1);
        for (int i = 0; i < files; ++i)
            QCOMPARE(TestDb::Md5(TestDb::ReadFile(QStringLiteral("U1/nick/f%1.pak").arg(i))),
                     rows.at(i).crc.toString());
        if (small && most == 1) {
            QCOMPARE(seen, 1);
            return;
        }
        if (small) {
            // More than one request to a connection, up to the bound.
            QVERIFY2(seen > connections && seen <= most, qPrintable(QString::number(seen)));
            QVERIFY(TestDb::ReadFile(QStringLiteral("kel.log"))
                        .contains("files are no longer sent behind others"));
            return;
        }
        QCOMPARE(seen, connections);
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
        QCOMPARE(run.outcomes.value("nick/patch.db"), ItemOutcome::Refused);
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
        connect(&run, &DownloadRun::stageStarted, &run, [&](DownloadRun::Stage stage) {
            if (stage == DownloadRun::Stage::GameFiles)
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

    // A game is installed when its marker is in place: the marker comes
    // last, only once every other file of the run is in place, and a run
    // that did not end well leaves the game as it was (not installed, or
    // at its previous marker) with the run recorded as incomplete. The
    // next run that ends well completes it. The bar counts only bytes in
    // place, so a failed run's bar never says it finished.
    void installedOnlyWhenWhole_data()
    {
        QTest::addColumn<QString>("stop");         // how the first run ends early
        QTest::addColumn<bool>("installedBefore"); // an older version is installed
        QTest::newRow("cancelled mid-file") << "cancel" << false;
        QTest::newRow("server stopped mid-file") << "server stops" << false;
        QTest::newRow("a file fails, then a run succeeds") << "404" << false;
        QTest::newRow("update cut off") << "server stops" << true;
        QTest::newRow("update with a failed file") << "404" << true;
    }
    void installedOnlyWhenWhole()
    {
        QFETCH(QString, stop);
        QFETCH(bool, installedBefore);
        ScopedWorkDir work;
        const GameInfo game = Game();
        const QByteArray marker = "marker v2";
        const QByteArray oldMarker = "marker v1";
        QByteArray big(256 * 1024, Qt::Uninitialized);
        for (int i = 0; i < big.size(); ++i)
            big[i] = char(i * 13);
        const QByteArray small = "small file";
        // The marker is listed first: the run must still store it last.
        TestDb::WriteManifest(QStringLiteral("srv/patch.db"),
                              {{"game.kel", TestDb::Md5(marker), marker.size(), kHere},
                               {"data/big.pak", TestDb::Md5(big), big.size(), kHere},
                               {"small.pak", TestDb::Md5(small), small.size(), kHere}});
        if (installedBefore) {
            TestDb::WriteFile(QStringLiteral("U1/nick/game.kel"), oldMarker);
            TestDb::WriteFile(QStringLiteral("U1/nick/small.pak"), "old small");
        }
        const auto serve = [&](TestHttpServer& server, bool whole) {
            server.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile("srv/patch.db"));
            server.setFile(QStringLiteral("nick/game.kel"), marker);
            server.setFile(QStringLiteral("nick/small.pak"), small);
            if (whole)
                server.setFile(QStringLiteral("nick/data/big.pak"), big);
            else if (stop == QLatin1String("404"))
                server.setStatus(QStringLiteral("nick/data/big.pak"), 404, "gone");
            else
                server.setPieces(QStringLiteral("nick/data/big.pak"), big, 16 * 1024, 30);
        };

        {
            auto server = std::make_unique<TestHttpServer>();
            serve(*server, false);
            DownloadRun run(game, DownloadMode::Patch, Settings(server->port(), 1));
            quint64 done = 0, total = 0;
            connect(&run, &DownloadRun::bytesProgress, [&](quint64 d, quint64 t) {
                done = d;
                total = t;
            });
            connect(&run, &DownloadRun::itemProgress, [&](int, quint64 received, quint64 size) {
                if (size != quint64(big.size()) || received == 0 || received >= size)
                    return;
                if (stop == QLatin1String("cancel"))
                    run.cancel();
                else if (server)
                    server.reset(); // every later try finds no server
            });
            QSignalSpy finished(&run, &DownloadRun::finished);
            run.start();
            QVERIFY(finished.wait(kRunTimeout));
            QVERIFY(!run.summary().succeeded());
            QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/game.kel")),
                     installedBefore ? oldMarker : QByteArray("<missing>"));
            QVERIFY(GamePaths::IsIncomplete(game));
            QVERIFY2(done < total, qPrintable(QStringLiteral("%1 of %2").arg(done).arg(total)));
            if (server)
                QCOMPARE(server->requestCount(QStringLiteral("nick/game.kel")), 0);
        }

        TestHttpServer server;
        serve(server, true);
        const Finished again = RunToEnd(Settings(server.port()));
        QVERIFY(again.ended);
        QVERIFY(again.summary.succeeded());
        QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/game.kel")), marker);
        QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/data/big.pak")), big);
        QVERIFY(!GamePaths::IsIncomplete(game));
        QCOMPARE(server.requests().last().target, QByteArray("/nick/game.kel"));
    }

    // Rows for one file path are taken as one file at a time would take
    // them: the later row decides, and one transfer fetches it.
    void sameTargetTwice_data()
    {
        QTest::addColumn<bool>("sameDigest");
        QTest::newRow("same digest twice") << true;
        QTest::newRow("two digests") << false;
    }
    void sameTargetTwice()
    {
        QFETCH(bool, sameDigest);
        ScopedWorkDir work;
        TestHttpServer server;
        const QByteArray first(300000, 'f');
        const QByteArray later = sameDigest ? first : QByteArray(300000, 'l');
        TestDb::WriteManifest(QStringLiteral("srv/patch.db"),
                              {{"data/a.pak", TestDb::Md5(first), first.size(), kHere},
                               {"other.pak", TestDb::Md5("o"), 1, kHere},
                               {"data/a.pak", TestDb::Md5(later), later.size(), kHere}});
        server.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile("srv/patch.db"));
        server.setPieces(QStringLiteral("nick/data/a.pak"), later, 50000, 20);
        server.setFile(QStringLiteral("nick/other.pak"), "o");

        const Finished run = RunToEnd(Settings(server.port()));
        QVERIFY(run.ended);
        QVERIFY2(run.summary.succeeded(), qPrintable(run.summary.text()));
        QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/data/a.pak")), later);
        QCOMPARE(server.requestCount(QStringLiteral("nick/data/a.pak")), 1);
        QCOMPARE(DiskTree::Snapshot(QStringLiteral("U1")).keys(),
                 (QStringList{"nick", "nick/data", "nick/data/a.pak", "nick/other.pak",
                              "nick/patch.db"}));
    }

    // Files with the same bytes cost one transfer: the others wait for it,
    // or take a good copy already on the disk, and are copied locally. A
    // failed transfer leaves them to be fetched, the first of them for the
    // rest.
    void sameContentFetchedOnce_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("requests"); // for the shared content, over all its paths
        QTest::newRow("three files, one transfer") << QStringLiteral("none") << 1;
        QTest::newRow("signed: one object for three files") << QStringLiteral("signed") << 1;
        QTest::newRow("one of them already good") << QStringLiteral("on disk") << 0;
        QTest::newRow("the transfer fails: the next file is fetched")
            << QStringLiteral("first missing") << 2;
    }
    void sameContentFetchedOnce()
    {
        QFETCH(QString, state);
        QFETCH(int, requests);
        ScopedWorkDir work;
        TestHttpServer server;
        const QByteArray shared(300000, 's');
        const QByteArray other = "other";
        const QStringList paths{"a.pak", "sub/b.pak", "c.pak"};
        DownloadRun::Settings settings = Settings(server.port());
        const auto sha = [](const QByteArray& data) {
            return QString::fromLatin1(
                QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
        };
        if (state == QLatin1String("signed")) {
            QStringList sql{"CREATE TABLE files(filepath, crc, size, platform, sha256)"};
            for (const QString& path : paths + QStringList{"other.pak"}) {
                const QByteArray body = path == QLatin1String("other.pak") ? other : shared;
                sql << QStringLiteral("INSERT INTO files VALUES('%1', '%2', %3, %4, '%5')")
                           .arg(path, TestDb::Md5(body))
                           .arg(body.size())
                           .arg(kHere)
                           .arg(sha(body));
            }
            TestDb::WriteSql(QStringLiteral("srv/patch.db"), sql);
            TestDb::WriteSql(QStringLiteral("library.db"),
                             {"CREATE TABLE games(uuid, nickname, patch_sha256)",
                              QStringLiteral("INSERT INTO games VALUES('U1', 'nick', '%1')")
                                  .arg(sha(TestDb::ReadFile("srv/patch.db")))});
            settings.signedContent = true;
        } else {
            QList<TestDb::FileRow> rows;
            for (const QString& path : paths)
                rows.append({path, TestDb::Md5(shared), shared.size(), kHere});
            rows.append({"other.pak", TestDb::Md5(other), other.size(), kHere});
            TestDb::WriteManifest(QStringLiteral("srv/patch.db"), rows);
        }
        server.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile("srv/patch.db"));
        // Slow enough that the other files are looked at while it arrives.
        for (const QString& path : paths)
            server.setPieces("nick/" + path, shared, 50000, 30);
        server.setFile(QStringLiteral("nick/other.pak"), other);
        if (state == QLatin1String("first missing"))
            server.setStatus(QStringLiteral("nick/a.pak"), 404, "gone");
        if (state == QLatin1String("on disk"))
            TestDb::WriteFile(QStringLiteral("U1/nick/a.pak"), shared);

        const Finished run = RunToEnd(settings);
        QVERIFY(run.ended);
        int asked = 0;
        for (const QString& path : paths)
            asked += server.requestCount("nick/" + path);
        QCOMPARE(asked, requests);
        for (const QString& path : paths) {
            const QString local = "U1/nick/" + path;
            if (state == QLatin1String("first missing") && path == QLatin1String("a.pak")) {
                QCOMPARE(run.outcomes.value("nick/" + path), ItemOutcome::NotOnServer);
                QCOMPARE(TestDb::ReadFile(local), QByteArray("<missing>"));
                continue;
            }
            QVERIFY2(TestDb::ReadFile(local) == shared, qPrintable(path));
            QVERIFY(Outcomes::IsGood(run.outcomes.value("nick/" + path)));
        }
        QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/other.pak")), other);
        QCOMPARE(run.summary.succeeded(), state != QLatin1String("first missing"));
        // The copies came from the disk, not the network.
        const quint64 sharedFetched = state == QLatin1String("on disk") ? 0 : shared.size();
        QCOMPARE(run.summary.bytesFetched, sharedFetched + quint64(other.size()) +
                                               quint64(TestDb::ReadFile("srv/patch.db").size()));
    }

    // A manifest that cannot be read fails the run; a pin is compared as
    // every other digest is, letter case ignored; a signed file whose bytes
    // are not the signed ones says so (not a disk error).
    void manifestOnDisk_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("fileOutcome"); // of the game file; -1: never reached
        QTest::newRow("patch.db is a folder") << "folder" << false << -1;
        QTest::newRow("signed, pin in upper case")
            << "upper-case pin" << true << int(ItemOutcome::Stored);
        QTest::newRow("signed, the file is not the signed one")
            << "forged file" << false << int(ItemOutcome::NotSigned);
    }
    void manifestOnDisk()
    {
        QFETCH(QString, state);
        QFETCH(bool, succeeds);
        QFETCH(int, fileOutcome);
        ScopedWorkDir work;
        TestHttpServer server;
        const QByteArray body = "signed game file";
        // The forged file even has the MD5 its row names.
        const QByteArray served =
            state == QLatin1String("forged file") ? QByteArray("forged") : body;
        DownloadRun::Settings settings = Settings(server.port());
        if (state == QLatin1String("folder")) {
            TestDb::WriteManifest(QStringLiteral("srv/patch.db"),
                                  {{"a.pak", TestDb::Md5(body), body.size(), kHere}});
            QVERIFY(QDir().mkpath(QStringLiteral("U1/nick/patch.db")));
        } else {
            const QString sha = QString::fromLatin1(
                QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex());
            TestDb::WriteSql(
                QStringLiteral("srv/patch.db"),
                {"CREATE TABLE files(filepath, crc, size, platform, sha256)",
                 QStringLiteral("INSERT INTO files VALUES('a.pak', '%1', %2, %3, '%4')")
                     .arg(TestDb::Md5(served))
                     .arg(body.size())
                     .arg(kHere)
                     .arg(sha)});
            const QString pin =
                QString::fromLatin1(QCryptographicHash::hash(TestDb::ReadFile("srv/patch.db"),
                                                             QCryptographicHash::Sha256)
                                        .toHex()
                                        .toUpper());
            TestDb::WriteSql(
                QStringLiteral("library.db"),
                {"CREATE TABLE games(uuid, nickname, patch_sha256)",
                 QStringLiteral("INSERT INTO games VALUES('U1', 'nick', '%1')").arg(pin)});
            settings.signedContent = true;
        }
        server.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile("srv/patch.db"));
        server.setFile(QStringLiteral("nick/a.pak"), served);

        const Finished run = RunToEnd(settings);
        QVERIFY(run.ended);
        QCOMPARE(run.summary.succeeded(), succeeds);
        QCOMPARE(run.outcomes.contains(QStringLiteral("nick/a.pak")), fileOutcome >= 0);
        if (fileOutcome >= 0)
            QCOMPARE(int(run.outcomes.value(QStringLiteral("nick/a.pak"))), fileOutcome);
        QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/a.pak")),
                 succeeds ? body : QByteArray("<missing>"));
        if (!succeeds)
            QVERIFY(!run.summary.text().startsWith(QStringLiteral("All files are in place")));
        if (state == QLatin1String("folder"))
            QVERIFY(!Outcomes::IsGood(run.outcomes.value(QStringLiteral("nick/patch.db"))));
    }

    // Every try counts against the attempts, a stall is retried like any
    // transient failure, the pause between tries doubles, and a failure
    // that ends before the last try is not a failure of the file.
    void retries_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("stored");
        QTest::newRow("503 every time") << "503" << 3 << false;
        QTest::newRow("503 twice, then the file") << "503 twice" << 3 << true;
        QTest::newRow("a stall every time") << "stall" << 3 << false;
        QTest::newRow("206 to a plain request") << "206" << 3 << false;
    }
    void retries()
    {
        QFETCH(QString, fault);
        QFETCH(int, requests);
        QFETCH(bool, stored);
        ScopedWorkDir work;
        const QByteArray body(5000, 'r');
        TestDb::WriteManifest(QStringLiteral("srv/patch.db"),
                              {{"a.pak", TestDb::Md5(body), body.size(), kHere}});
        const QString path = QStringLiteral("nick/a.pak");
        RawHttpServer raw;
        TestHttpServer stalling;
        raw.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile("srv/patch.db"));
        stalling.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile("srv/patch.db"));
        quint16 port = raw.port();
        if (fault == QLatin1String("503"))
            raw.setFailures(path, 100, body);
        else if (fault == QLatin1String("503 twice"))
            raw.setFailures(path, 2, body);
        else if (fault == QLatin1String("206"))
            raw.setRangedFile(path, body, "\"e\"", RawHttpServer::RangeMode::AlwaysPartial);
        else {
            stalling.setStall(path, body.size());
            port = stalling.port();
        }
        DownloadRun::Settings settings = Settings(port);
        settings.retry.backoffMs = 250;
        settings.retry.stallMs = 300;

        const Finished run = RunToEnd(settings);
        QVERIFY(run.ended);
        const int asked =
            port == raw.port() ? int(raw.requests().count(path)) : stalling.requestCount(path);
        QCOMPARE(asked, requests);
        QCOMPARE(run.outcomes.value(path),
                 stored ? ItemOutcome::Stored : ItemOutcome::TransferFailed);
        QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/a.pak")),
                 stored ? body : QByteArray("<missing>"));
        if (port == raw.port() && fault.startsWith(QLatin1String("503"))) {
            // The second pause is twice the first: compared as an order, as
            // the time of a request varies with the machine's load.
            QList<qint64> times;
            for (qsizetype i = 0; i < raw.requests().size(); ++i)
                if (raw.requests().at(i) == path)
                    times << raw.times().at(i);
            QCOMPARE(times.size(), 3);
            QVERIFY2(
                times.at(2) - times.at(1) > times.at(1) - times.at(0),
                qPrintable(
                    QStringLiteral("%1 %2 %3").arg(times.at(0)).arg(times.at(1)).arg(times.at(2))));
        }
    }

    // The body of a game file may not be longer than its row's size: the
    // digest covers exactly that many bytes.
    void bodyBoundIsTheRowsSize()
    {
        ScopedWorkDir work;
        RawHttpServer server;
        const QByteArray body(20, 'b');
        // The row's digest even matches the longer body: only the size
        // tells that it is not the published file.
        TestDb::WriteManifest(QStringLiteral("srv/patch.db"),
                              {{"a.pak", TestDb::Md5(body), 10, kHere}});
        server.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile("srv/patch.db"));
        server.setFile(QStringLiteral("nick/a.pak"), body);
        const Finished run = RunToEnd(Settings(server.port()));
        QVERIFY(run.ended);
        QCOMPARE(run.outcomes.value("nick/a.pak"), ItemOutcome::TransferFailed);
        QVERIFY2(run.reasons.value("nick/a.pak").contains(QStringLiteral("more than the 10 bytes")),
                 qPrintable(run.reasons.value("nick/a.pak")));
        QVERIFY(!QFile::exists(QStringLiteral("U1/nick/a.pak")));
    }

    // A large file whose missing bytes do not fit on the disk stops the
    // run before it is asked for, with the room still needed; what arrived
    // before stays.
    void notEnoughSpace()
    {
        ScopedWorkDir work;
        TestHttpServer server;
        const quint64 huge = quint64(1) << 50; // more than any test disk has free
        TestDb::WriteManifest(QStringLiteral("srv/patch.db"),
                              {{"first.pak", TestDb::Md5("1"), 1, kHere},
                               {"huge.pak", TestDb::Md5("h"), qlonglong(huge), kHere},
                               {"after.pak", TestDb::Md5("2"), 1, kHere}});
        server.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile("srv/patch.db"));
        server.setFile(QStringLiteral("nick/first.pak"), "1");
        server.setFile(QStringLiteral("nick/huge.pak"), "h");
        server.setFile(QStringLiteral("nick/after.pak"), "2");

        const Finished run = RunToEnd(Settings(server.port(), 1));
        QVERIFY(run.ended);
        QCOMPARE(run.outcomes.value("nick/huge.pak"), ItemOutcome::NotEnoughSpace);
        QVERIFY2(QRegularExpression(
                     QStringLiteral("^not enough space on the disk: \\d+ MiB more needed$"))
                     .match(run.reasons.value("nick/huge.pak"))
                     .hasMatch(),
                 qPrintable(run.reasons.value("nick/huge.pak")));
        QCOMPARE(server.requestCount(QStringLiteral("nick/huge.pak")), 0);
        QCOMPARE(server.requestCount(QStringLiteral("nick/after.pak")), 0);
        QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/first.pak")), QByteArray("1"));
        QCOMPARE(run.summary.failures.size(), 1);
        QVERIFY(!run.summary.succeeded());
    }

    // In a game folder the player linked elsewhere, a failed file's partial
    // is removed like any other, so the next run fetches the file whole.
    void partialInLinkedGameFolder()
    {
        ScopedWorkDir work;
        const QByteArray body(100000, 'k');
        TestDb::WriteManifest(QStringLiteral("srv/patch.db"),
                              {{"a.pak", TestDb::Md5(body), body.size(), kHere}});
        QVERIFY(QDir().mkpath(QStringLiteral("disk/nick")));
        QVERIFY(QDir().mkpath(QStringLiteral("U1")));
        QVERIFY(QFile::link(work.filePath(QStringLiteral("disk/nick")), "U1/nick"));
        for (const QByteArray& served : {QByteArray(body.size(), 'w'), body}) {
            RawHttpServer server;
            server.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile("srv/patch.db"));
            server.setRangedFile(QStringLiteral("nick/a.pak"), served,
                                 "\"" + served.left(1) + "\"");
            const Finished run = RunToEnd(Settings(server.port()));
            QVERIFY(run.ended);
            const bool right = served == body;
            QCOMPARE(run.outcomes.value("nick/a.pak"),
                     right ? ItemOutcome::Stored : ItemOutcome::DigestMismatch);
            QCOMPARE(QDir(QStringLiteral("disk/nick")).entryList(QDir::Files),
                     right ? (QStringList{"a.pak", "patch.db"}) : QStringList{"patch.db"});
        }
    }

    // A partial's description that is a link is never read or written
    // through: the file is refused as for a link at the partial itself.
    void partialDescriptionIsALink()
    {
        ScopedWorkDir work;
        TestHttpServer server;
        const QByteArray body(100000, 'd');
        TestDb::WriteManifest(QStringLiteral("srv/patch.db"),
                              {{"a.pak", TestDb::Md5(body), body.size(), kHere}});
        server.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile("srv/patch.db"));
        server.setFile(QStringLiteral("nick/a.pak"), body);
        const QByteArray description =
            "url=" + QByteArray("http://127.0.0.1/nick/a.pak").toPercentEncoding() +
            "\ncrc=" + TestDb::Md5(body).toLatin1() +
            "\nsize=100000\netag=%22v1%22\nlast-modified=\n";
        TestDb::WriteFile(QStringLiteral("outside/meta"), description);
        TestDb::WriteFile(QStringLiteral("U1/nick/a.pak.kelpart"), body.left(5000));
        QVERIFY(QFile::link(work.filePath(QStringLiteral("outside/meta")),
                            QStringLiteral("U1/nick/a.pak.kelpart.meta")));

        const Finished run = RunToEnd(Settings(server.port()));
        QVERIFY(run.ended);
        QCOMPARE(run.outcomes.value("nick/a.pak"), ItemOutcome::UnsafePath);
        QCOMPARE(server.requestCount(QStringLiteral("nick/a.pak")), 0);
        QCOMPARE(TestDb::ReadFile(QStringLiteral("outside/meta")), description);
    }
};

QTEST_GUILESS_MAIN(TestDownloadRun)
#include "tst_downloadrun.moc"
