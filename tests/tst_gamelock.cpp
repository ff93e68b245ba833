// One launcher at a time per game: two real launchers on one data folder,
// and the lock itself across processes and after its holder was killed.
#include "actions/gameactions.h"
#include "actions/gamelock.h"
#include "base/platform.h"
#include "library/gamepaths.h"
#include "support/httpserver.h"
#include "support/portalprocess.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

namespace {

const int kTimeout = PortalProcess::kTimeLimitMs;

QByteArray Noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char& byte : bytes)
        byte = char(generator.generate() & 0xff);
    return bytes;
}

struct Game
{
    QString uuid;
    QString nickname;
};
const Game kOne{QStringLiteral("G-ONE"), QStringLiteral("one")};
const Game kTwo{QStringLiteral("G-TWO"), QStringLiteral("two")};

// The files of a game in one published version.
QMap<QString, QByteArray> GameFiles(const Game& game, int version)
{
    const quint32 seed = quint32(version * 10 + (game.uuid == kOne.uuid ? 1 : 2));
    return {{QStringLiteral("data.bin"), Noise(256 * 1024 + version, seed)},
            {QStringLiteral("readme.txt"), QByteArray("version ") + QByteArray::number(version)}};
}

// A published tree below folder: both games in version, with a client
// build that records where it was started, and extraGames more games in
// the library that publish nothing.
void Publish(const QString& folder, int version, int extraGames = 0)
{
    const QString client = QStringLiteral("client_%1_1_0").arg(PlatformName(CurrentPlatform()));
    const QByteArray program =
        "#!/bin/sh\n{ pwd -P; echo \"$#\"; } > started.tmp && mv started.tmp "
        "started.txt\n";
    TestDb::WriteFile(folder + "/" + client + "/kel_client", program);
    QList<TestDb::GameRow> games{{"One", kOne.uuid, kOne.nickname, QVariant(), "", 1, 0},
                                 {"Two", kTwo.uuid, kTwo.nickname, QVariant(), "", 1, 0}};
    for (int i = 0; i < extraGames; ++i)
        games.append({QStringLiteral("Extra %1").arg(i), QStringLiteral("X-%1").arg(i),
                      QStringLiteral("x%1").arg(i), QVariant(), "", 1, 0});
    TestDb::WriteLibrary(folder + "/library.db", games,
                         {{client, client + "/kel_client", TestDb::Md5(program), program.size()}});
    for (const Game& game : {kOne, kTwo}) {
        const QString root = folder + "/" + game.nickname;
        TestDb::WriteMarker(root + "/game.kel", {game.uuid});
        const QByteArray marker = TestDb::ReadFile(root + "/game.kel");
        QList<TestDb::FileRow> rows{
            {"game.kel", TestDb::Md5(marker), marker.size(), int(CurrentPlatform())}};
        const QMap<QString, QByteArray> files = GameFiles(game, version);
        for (auto it = files.begin(); it != files.end(); ++it) {
            TestDb::WriteFile(root + "/" + it.key(), it.value());
            rows.append(
                {it.key(), TestDb::Md5(it.value()), it.value().size(), int(CurrentPlatform())});
        }
        TestDb::WriteManifest(root + "/patch.db", rows);
    }
}

// Files below folder whose names end in one of suffixes, relative.
QStringList Leftovers(const QString& folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    const QDir base(folder);
    while (it.hasNext()) {
        const QString path = base.relativeFilePath(it.next());
        if (path.contains(QLatin1String(".kelpart")) || path.endsWith(QLatin1String(".kellock")) ||
            path.endsWith(QLatin1String("kel_run.incomplete")))
            found << path;
    }
    return found;
}

// The published version whose files game holds in folder, all of them
// byte for byte, manifest included; 0 when it holds no version whole.
int VersionOnDisk(const QString& folder, const Game& game)
{
    for (int version : {2, 3}) {
        const QString root = folder + "/" + game.uuid + "/" + game.nickname;
        const QMap<QString, QByteArray> files = GameFiles(game, version);
        bool whole =
            TestDb::ReadFile(root + "/patch.db") ==
            TestDb::ReadFile(QStringLiteral("v%1/%2/patch.db").arg(version).arg(game.nickname));
        for (auto it = files.begin(); whole && it != files.end(); ++it)
            whole = TestDb::ReadFile(root + "/" + it.key()) == it.value();
        if (whole)
            return version;
    }
    return 0;
}

QStringList RunArguments(const Game& game, const QString& mode)
{
    return {QStringLiteral("-uuid"), game.uuid, mode, QStringLiteral("-start")};
}

} // namespace

class TestGameLock : public QObject
{
    Q_OBJECT

private slots:
    // Two launchers on one data folder, the second started while the first
    // is in the middle of its run (held at a request the server keeps
    // waiting). The second asking for the same game ends at once, nonzero,
    // naming the game, and touches nothing; one asking for another game
    // goes ahead meanwhile. Whatever ends well has its own version on disk,
    // whole, and nothing half-done is left behind.
    void twoLaunchers_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("sameGame");
        QTest::addColumn<QString>("heldPath"); // where the first run waits
        QTest::addColumn<bool>("switchTree");  // the served tree moves to v3 meanwhile
        QTest::newRow("both download one game") << "-download" << true << "one/data.bin" << false;
        QTest::newRow("both patch one game, tree switched between their starts")
            << "-patch" << true << "one/patch.db" << true;
        QTest::newRow("two games at once") << "-download" << false << "one/data.bin" << false;
    }
    void twoLaunchers()
    {
        QFETCH(QString, mode);
        QFETCH(bool, sameGame);
        QFETCH(QString, heldPath);
        QFETCH(bool, switchTree);
        ScopedWorkDir work;
        Publish(QStringLiteral("v2"), 2);
        Publish(QStringLiteral("v3"), 3);
        QDir().mkdir(QStringLiteral("data"));
        const QString data = work.filePath(QStringLiteral("data"));
        if (mode == QLatin1String("-patch")) {
            // A patch brings no client: the one there is started.
            for (const Game& game : {kOne, kTwo})
                TestDb::WriteFile(data + "/" + game.uuid + "/kel_client",
                                  TestDb::ReadFile(QStringLiteral("v2/client_%1_1_0/kel_client")
                                                       .arg(PlatformName(CurrentPlatform()))));
        }
        TestHttpServer server;
        server.serveFolder(work.filePath(QStringLiteral("v2")));
        server.holdPath(heldPath);
        PortalProcess::WriteSettings(data, server.port());

        PortalProcess first(data);
        QVERIFY(first.start(RunArguments(kOne, mode)));
        QTRY_VERIFY2_WITH_TIMEOUT(server.heldCount() == 1 || !first.isRunning(),
                                  qPrintable(first.report()), kTimeout);
        QVERIFY2(first.isRunning(), qPrintable(first.report()));
        if (switchTree)
            server.serveFolder(work.filePath(QStringLiteral("v3")));

        const Game secondGame = sameGame ? kOne : kTwo;
        PortalProcess second(data);
        QVERIFY(second.start(RunArguments(secondGame, mode)));
        QVERIFY2(second.finish(), qPrintable(second.report()));
        if (sameGame) {
            QCOMPARE(second.exitCode(), 1);
            QVERIFY2(second.out().contains("Game in use: " + kOne.uuid.toUtf8() + " (One)"),
                     qPrintable(second.report()));
            // The first is still where it was held: nothing moved under it.
            QCOMPARE(server.heldCount(), 1);
        } else {
            QVERIFY2(second.exitCode() == 0, qPrintable(second.report()));
            QCOMPARE(VersionOnDisk(data, kTwo), 2);
            QCOMPARE(server.heldCount(), 1);
        }

        server.release();
        QVERIFY2(first.finish(), qPrintable(first.report()));
        QVERIFY2(first.exitCode() == 0, qPrintable(first.report()));
        // The first run's own version: the manifest it received decides,
        // and every file matches it.
        const int version = VersionOnDisk(data, kOne);
        QCOMPARE(version, switchTree ? 3 : 2);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(data + "/" + kOne.uuid + "/started.txt"),
                                 kTimeout);
        QCOMPARE(Leftovers(data), QStringList());
    }

    // The lock is the open file's: a second taker fails while it is held,
    // in this process too, other games stay free, and a lock let go of
    // leaves no file.
    void lockInOneProcess()
    {
        ScopedWorkDir work;
        const GameInfo game = TestDb::Game(QStringLiteral("U1"));
        {
            std::unique_ptr<GameLock> held = GameLock::Take(game);
            QVERIFY(held);
            GameLock::Outcome outcome = GameLock::Outcome::Held;
            QVERIFY(!GameLock::Take(game, &outcome));
            QCOMPARE(outcome, GameLock::Outcome::InUse);
            QVERIFY(GameLock::IsHeld(game));
            QVERIFY(GameLock::Take(TestDb::Game(QStringLiteral("U2"))));
        }
        QVERIFY(!GameLock::IsHeld(game));
        QVERIFY2(!QFileInfo::exists(GamePaths::LockPath(game)), "a lock let go of leaves no file");
    }

    // A queued run whose game another launcher holds waits, saying so, and
    // the runs of other games go ahead of it; once the game is let go of,
    // its run starts.
    void queuedRunWaitsForHeldGame()
    {
        ScopedWorkDir work;
        TestHttpServer nothing; // publishes no game: each run fails, the server answering
        DownloadRun::Settings settings;
        settings.baseUrl = nothing.baseUrl();
        settings.port = nothing.port();
        GameActions actions(settings);
        QSignalSpy ended(&actions, &GameActions::runEnded);
        const GameInfo held = TestDb::Game(QStringLiteral("U1"));
        const GameInfo free = TestDb::Game(QStringLiteral("U2"));
        std::unique_ptr<GameLock> elsewhere = GameLock::Take(held);
        QVERIFY(elsewhere);

        QVERIFY(actions.enqueue(held, DownloadMode::Download));
        QVERIFY(actions.enqueue(free, DownloadMode::Download));
        QCOMPARE(actions.status(held.uuid).phase, RunStatus::Phase::InUse);
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, kTimeout);
        QCOMPARE(ended.first().first().toString(), free.uuid);
        QCOMPARE(actions.status(held.uuid).phase, RunStatus::Phase::InUse);
        QVERIFY2(!QFileInfo::exists(held.uuid), "a game held elsewhere is not touched");

        elsewhere.reset();
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 2, kTimeout);
        QCOMPARE(ended.last().first().toString(), held.uuid);
        QCOMPARE(actions.status(held.uuid).phase, RunStatus::Phase::Failed); // nothing published
        QVERIFY(!GameLock::IsHeld(held));
    }

    // A launcher killed in the middle of its run leaves its lock file, but
    // not the lock: the next launcher runs the game to its end.
    void killedLauncherBlocksNothing()
    {
        ScopedWorkDir work;
        Publish(QStringLiteral("v2"), 2);
        QDir().mkdir(QStringLiteral("data"));
        const QString data = work.filePath(QStringLiteral("data"));
        TestHttpServer server;
        server.serveFolder(work.filePath(QStringLiteral("v2")));
        server.holdPath(QStringLiteral("one/data.bin"));
        PortalProcess::WriteSettings(data, server.port());
        {
            PortalProcess killed(data);
            QVERIFY(killed.start(RunArguments(kOne, QStringLiteral("-download"))));
            QTRY_VERIFY2_WITH_TIMEOUT(server.heldCount() == 1 || !killed.isRunning(),
                                      qPrintable(killed.report()), kTimeout);
            QVERIFY2(killed.isRunning(), qPrintable(killed.report()));
            killed.raw().kill();
            QVERIFY(killed.raw().waitForFinished(kTimeout));
        }
        QVERIFY(QFileInfo::exists(data + "/" + kOne.uuid + ".kellock"));
        server.release();

        PortalProcess next(data);
        QVERIFY(next.start(RunArguments(kOne, QStringLiteral("-download"))));
        QVERIFY2(next.finish(), qPrintable(next.report()));
        QVERIFY2(next.exitCode() == 0, qPrintable(next.report()));
        QCOMPARE(VersionOnDisk(data, kOne), 2);
        QCOMPARE(Leftovers(data), QStringList());
    }

    // An unattended run that ends by starting the client quits while the
    // lists it asked for are still being built on the pool (a library of
    // many games): the program drains the pool before the application goes,
    // and ends cleanly (under the sanitizers: no report, status 0).
    void exitWithPoolWorkInFlight()
    {
        ScopedWorkDir work;
        Publish(QStringLiteral("v2"), 2, 20000);
        QDir().mkdir(QStringLiteral("data"));
        const QString data = work.filePath(QStringLiteral("data"));
        TestHttpServer server;
        server.serveFolder(work.filePath(QStringLiteral("v2")));
        PortalProcess::WriteSettings(data, server.port());

        PortalProcess portal(data);
        QVERIFY(portal.start(RunArguments(kOne, QStringLiteral("-download"))));
        QVERIFY2(portal.finish(), qPrintable(portal.report()));
        QVERIFY2(portal.exitCode() == 0, qPrintable(portal.report()));
        QVERIFY2(!portal.err().contains("Sanitizer"), qPrintable(portal.report()));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(data + "/" + kOne.uuid + "/started.txt"),
                                 kTimeout);
    }
};

QTEST_GUILESS_MAIN(TestGameLock)
#include "tst_gamelock.moc"
