#include "base/platform.h"
#include "library/gametilelist.h"
#include "library/mainwindow.h"
#include "support/actiondriver.h"
#include "support/httpserver.h"
#include "support/outputcapture.h"
#include "support/portalprocess.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "testpaths.h"
#include "tiles/gameentry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <cstdio>

namespace {

// Three games, two of whose uuids differ only in letter case; each folder
// holds a client that records where it was started.
void writeLibrary()
{
    TestDb::WriteLibrary(QStringLiteral("library.db"),
                         {{QStringLiteral("Upper"), QStringLiteral("ABC-1"),
                           QStringLiteral("upper"), QVariant(), QByteArray()},
                          {QStringLiteral("Lower"), QStringLiteral("abc-1"),
                           QStringLiteral("lower"), QVariant(), QByteArray()},
                          {QStringLiteral("Other"), QStringLiteral("Other"),
                           QStringLiteral("other"), QVariant(), QByteArray()}});
    for (const char* uuid : {"ABC-1", "abc-1", "Other"})
        WriteRecordingClient(QString::fromLatin1(uuid) + QStringLiteral("/kel_client"));
    // One of them installed, so the step has to look in both lists.
    TestDb::WriteMarker(QStringLiteral("Other/other/game.kel"), {QStringLiteral("Other")});
}

struct Outcome
{
    QStringList dialogTiles;
    int quits = 0;
    QByteArray printed;
};

// One build of the lists, run inside the application's event loop, with
// the driver closing whatever download dialog it opens.
Outcome build(MainWindow& window)
{
    Outcome outcome;
    ActionDriver driver;
    // The test log goes to standard output too: Qt's messages are sent to
    // standard error meanwhile, so only the launcher's lines are captured.
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
            std::fprintf(stderr, "%s\n", qPrintable(message));
        });
    OutputCapture output;
    // The step runs after the lists are shown; the build its download asks
    // for follows. Both are over when the window is no longer building.
    outcome.quits = QuitRequestsDuring([&] {
        window.populateGameList();
        QTRY_VERIFY_WITH_TIMEOUT(!window.isBuilding(), 20000);
    });
    outcome.printed = output.text();
    qInstallMessageHandler(previous);
    outcome.dialogTiles = driver.dialogTiles;
    return outcome;
}

const int kProcessTimeout = PortalProcess::kTimeLimitMs;

// Starts the real launcher in the working directory, aimed at server.
void startPortal(PortalProcess& portal, const TestHttpServer& server, const QStringList& args)
{
    PortalProcess::WriteSettings(QDir::currentPath(), server.port());
    QVERIFY2(portal.start(args), qPrintable(portal.report()));
}

} // namespace

class TestCommandLineStep : public QObject
{
    Q_OBJECT

private slots:
    void step_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("start");
        QTest::addColumn<QByteArray>("uuid");
        QTest::addColumn<QStringList>("dialogTiles");
        QTest::addColumn<QString>("started"); // folder the client ran in, "" for none
        QTest::addColumn<QByteArray>("printed");

        const QStringList other{QStringLiteral("Other")};
        QTest::newRow("download") << int(DownloadMode::Download) << false << QByteArray("oTHER")
                                  << other << "" << QByteArray();
        QTest::newRow("patch") << int(DownloadMode::Patch) << false << QByteArray("oTHER") << other
                               << "" << QByteArray();
        QTest::newRow("repair") << int(DownloadMode::Repair) << false << QByteArray("oTHER")
                                << other << "" << QByteArray();
        QTest::newRow("download and start")
            << int(DownloadMode::Download) << true << QByteArray("oTHER") << other << "Other"
            << QByteArray();
        QTest::newRow("patch and start") << int(DownloadMode::Patch) << true << QByteArray("other")
                                         << other << "Other" << QByteArray();
        QTest::newRow("repair and start")
            << int(DownloadMode::Repair) << true << QByteArray("OTHER") << other << "Other"
            << QByteArray();
        QTest::newRow("no mode") << int(DownloadMode::None) << false << QByteArray("Other")
                                 << QStringList() << "" << QByteArray();
        QTest::newRow("no mode, start") << int(DownloadMode::None) << true << QByteArray("Other")
                                        << QStringList() << "" << QByteArray();
        QTest::newRow("first of two matches")
            << int(DownloadMode::Download) << true << QByteArray("Abc-1") << QStringList{"ABC-1"}
            << "ABC-1" << QByteArray();
        QTest::newRow("unknown uuid")
            << int(DownloadMode::Download) << true << QByteArray("nope") << QStringList() << ""
            << QByteArray("Game not found: nope\n");
        QTest::newRow("unknown uuid, no mode")
            << int(DownloadMode::None) << false << QByteArray("nope") << QStringList() << ""
            << QByteArray("Game not found: nope\n");
        QTest::newRow("no uuid") << int(DownloadMode::Download) << true << QByteArray()
                                 << QStringList() << "" << QByteArray();
    }
    // The step acts once per process: the rebuild its own download requests,
    // and every later build, leave it alone.
    void step()
    {
        QFETCH(int, mode);
        QFETCH(bool, start);
        QFETCH(QByteArray, uuid);
        QFETCH(QStringList, dialogTiles);
        QFETCH(QString, started);
        QFETCH(QByteArray, printed);
        ScopedWorkDir work;
        writeLibrary();
        PortalSettings settings;
        settings.strWebUrl = "http://127.0.0.1";
        // Every game's manifest is served and lists nothing: each run ends
        // well, so the client is started where -start asks for it.
        TestHttpServer server;
        TestDb::WriteManifest(QStringLiteral("served/empty.db"), {});
        for (const char* nick : {"upper", "lower", "other"})
            server.setFile(QString::fromLatin1(nick) + QStringLiteral("/patch.db"),
                           TestDb::ReadFile(QStringLiteral("served/empty.db")));
        settings.nWebPort = server.port();
        settings.nDownloadMode = DownloadMode(mode);
        settings.bStart = start;
        settings.strUuid = uuid.toStdString();
        MainWindow window(&settings);
        window.show();

        const Outcome first = build(window);
        QCOMPARE(first.dialogTiles, dialogTiles);
        QCOMPARE(first.quits, started.isEmpty() ? 0 : 1);
        QCOMPARE(first.printed, printed);
        if (!started.isEmpty()) {
            const QString record = started + QStringLiteral("/started.txt");
            QTRY_VERIFY(QFileInfo::exists(record));
            QCOMPARE(QString::fromLocal8Bit(TestDb::ReadFile(record, {})),
                     QDir(started).canonicalPath() + QStringLiteral("\n0\n"));
        }
        QVERIFY(window.isVisible());

        const Outcome second = build(window);
        QVERIFY(second.dialogTiles.isEmpty());
        QCOMPARE(second.quits, 0);
        QVERIFY(second.printed.isEmpty());
        QCOMPARE(window.findChildren<GameEntry*>().size(), 3);
        QCOMPARE(window.installedList()->uuids(), QStringList{"Other"});
        // Listed by title: "Lower" before "Upper".
        QCOMPARE(window.availableList()->uuids(), (QStringList{"abc-1", "ABC-1"}));
    }

    // "-repair" does what the menu's Repair does, without the question: the
    // scripts folder goes, and the run fetches the listed scripts anew. A
    // game the player moved elsewhere and linked back is repaired where it
    // lies.
    void repairClearsScripts_data()
    {
        QTest::addColumn<QString>("moved"); // the folder moved and linked back
        QTest::newRow("in place") << QString();
        QTest::newRow("uuid folder moved") << QStringLiteral("Other");
        QTest::newRow("game folder moved") << QStringLiteral("Other/other");
    }
    void repairClearsScripts()
    {
        QFETCH(QString, moved);
        ScopedWorkDir work;
        writeLibrary();
        TestDb::WriteFile(QStringLiteral("Other/other/scripts/main.lua"), "old");
        TestDb::WriteFile(QStringLiteral("Other/other/scripts/stale.lua"), "not listed");
        if (!moved.isEmpty()) {
            QVERIFY(QDir().mkpath(QStringLiteral("disk")));
            QVERIFY(QDir().rename(moved, QStringLiteral("disk/moved")));
            QVERIFY(QFile::link(work.filePath(QStringLiteral("disk/moved")), moved));
        }
        const QByteArray script("print('repaired')\n");
        TestHttpServer server;
        TestDb::WriteManifest(
            QStringLiteral("served/patch.db"),
            {{"scripts/main.lua", TestDb::Md5(script), script.size(), int(CurrentPlatform())}});
        server.setFile(QStringLiteral("other/patch.db"),
                       TestDb::ReadFile(QStringLiteral("served/patch.db")));
        server.setFile(QStringLiteral("other/scripts/main.lua"), script);

        PortalSettings settings;
        settings.strWebUrl = "http://127.0.0.1";
        settings.nWebPort = server.port();
        settings.nDownloadMode = DownloadMode::Repair;
        settings.bStart = true; // the dialog closes by itself
        settings.strUuid = "Other";
        MainWindow window(&settings);
        QCOMPARE(QuitRequestsDuring([&] {
                     window.populateGameList();
                     QTRY_VERIFY_WITH_TIMEOUT(!window.isBuilding(), 20000);
                 }),
                 1);

        QCOMPARE(TestDb::ReadFile(QStringLiteral("Other/other/scripts/main.lua")), script);
        QVERIFY(!QFileInfo::exists(QStringLiteral("Other/other/scripts/stale.lua")));
        QVERIFY(QFileInfo::exists(QStringLiteral("Other/other/game.kel")));
        if (!moved.isEmpty())
            QVERIFY(QFileInfo(moved).isSymLink());
    }

    // The whole road of "-uuid X -download -start" through the real
    // program: the game is fetched with no one at the keyboard, the dialog
    // closes by itself, the client starts from the game's folder and the
    // launcher ends.
    void unattendedDownloadAndStart()
    {
        ScopedWorkDir work;
        const QByteArray level("level one\n");
        TestDb::WriteLibrary(QStringLiteral("served/library.db"),
                             {{QStringLiteral("Other"), QStringLiteral("Other"),
                               QStringLiteral("other"), QVariant(), QByteArray()}});
        TestDb::WriteMarker(QStringLiteral("served/other/game.kel"), {QStringLiteral("Other")});
        const QByteArray markerBytes =
            TestDb::ReadFile(QStringLiteral("served/other/game.kel"), {});
        TestDb::WriteFile(QStringLiteral("served/other/data/level.txt"), level);
        const int platform = int(CurrentPlatform());
        TestDb::WriteManifest(
            QStringLiteral("served/other/patch.db"),
            {{QStringLiteral("game.kel"), TestDb::Md5(markerBytes), markerBytes.size(), platform},
             {QStringLiteral("data/level.txt"), TestDb::Md5(level), level.size(), platform}});
        TestHttpServer server;
        server.serveFolder(work.filePath(QStringLiteral("served")));
        WriteRecordingClient(QStringLiteral("Other/kel_client"));

        PortalProcess portal;
        startPortal(portal, server,
                    {QStringLiteral("-uuid"), QStringLiteral("oTHER"), QStringLiteral("-download"),
                     QStringLiteral("-start")});
        QVERIFY2(portal.finish(),
                 qPrintable("the launcher did not end by itself:\n" + portal.report()));
        QVERIFY2(portal.exitCode() == 0, qPrintable(portal.report()));

        QCOMPARE(TestDb::ReadFile(QStringLiteral("Other/other/data/level.txt"), {}), level);
        QCOMPARE(TestDb::ReadFile(QStringLiteral("Other/other/game.kel"), {}), markerBytes);
        QTRY_VERIFY(QFileInfo::exists(QStringLiteral("Other/started.txt")));
        QCOMPARE(QString::fromLocal8Bit(TestDb::ReadFile(QStringLiteral("Other/started.txt"), {})),
                 QDir(QStringLiteral("Other")).canonicalPath() + QStringLiteral("\n0\n"));
    }

    // A run that cannot complete the game starts no client: the failure is
    // printed and the launcher ends with a non-zero status.
    void unattendedFailedRunStartsNothing()
    {
        ScopedWorkDir work;
        TestDb::WriteLibrary(QStringLiteral("served/library.db"),
                             {{QStringLiteral("Other"), QStringLiteral("Other"),
                               QStringLiteral("other"), QVariant(), QByteArray()}});
        TestDb::WriteManifest(
            QStringLiteral("served/other/patch.db"),
            {{QStringLiteral("gone.txt"), TestDb::Md5("x"), 1, int(CurrentPlatform())}});
        TestHttpServer server;
        server.serveFolder(work.filePath(QStringLiteral("served")));
        WriteRecordingClient(QStringLiteral("Other/kel_client"));

        PortalProcess portal;
        startPortal(portal, server,
                    {QStringLiteral("-uuid"), QStringLiteral("Other"), QStringLiteral("-download"),
                     QStringLiteral("-start")});
        QVERIFY2(portal.finish(), qPrintable(portal.report()));
        QCOMPARE(portal.exitCode(), 1);
        const QByteArray output = portal.out();
        QVERIFY2(output.contains("Download failed: 1 file was not stored: 1 not found on the "
                                 "server.\n"),
                 output.constData());
        // Each file left out is named with its reason, on the output and in
        // the log, as the dialog's summary names them.
        QVERIFY2(output.contains("\nother/gone.txt: not found on the server\n"),
                 output.constData());
        QVERIFY(TestDb::ReadFile(QStringLiteral("kel.log"), {})
                    .contains("Not stored: other/gone.txt: not found on the server"));
        QVERIFY(!QFileInfo::exists(QStringLiteral("Other/started.txt")));
    }

    // An unknown game is reported on standard output. With -start nobody
    // waits at the window: the launcher ends with a non-zero status;
    // otherwise the window stays.
    void unknownGame_data()
    {
        QTest::addColumn<QStringList>("switches");
        QTest::addColumn<bool>("ends");
        QTest::newRow("download") << QStringList{"-uuid", "nope", "-download"} << false;
        QTest::newRow("download and start")
            << QStringList{"-uuid", "nope", "-download", "-start"} << true;
    }
    void unknownGame()
    {
        QFETCH(QStringList, switches);
        QFETCH(bool, ends);
        ScopedWorkDir work;
        TestDb::WriteLibrary(QStringLiteral("served/library.db"),
                             {{QStringLiteral("Other"), QStringLiteral("Other"),
                               QStringLiteral("other"), QVariant(), QByteArray()}});
        TestHttpServer server;
        server.serveFolder(work.filePath(QStringLiteral("served")));

        PortalProcess portal;
        startPortal(portal, server, switches);
        QTRY_VERIFY_WITH_TIMEOUT(portal.out().contains("\nGame not found: nope\n") ||
                                     portal.out().startsWith("Game not found: nope\n"),
                                 kProcessTimeout);
        QVERIFY(QFileInfo::exists(QStringLiteral("library.db")));
        if (ends) {
            // It may have ended while its output was read.
            QVERIFY2(portal.finish(), qPrintable(portal.report()));
            QCOMPARE(portal.exitCode(), 1);
            return;
        }
        // A window is left for the player; the helper ends it.
        QVERIFY(portal.isRunning());
    }

    // With a public_key line that holds no key no library is verified, so
    // no game is known: that is what the output says, not that the game is
    // missing.
    void noVerifiedLibrary()
    {
        ScopedWorkDir work;
        TestDb::WriteLibrary(QStringLiteral("served/library.db"),
                             {{QStringLiteral("Other"), QStringLiteral("Other"),
                               QStringLiteral("other"), QVariant(), QByteArray()}});
        TestDb::WriteFile(QStringLiteral("library.db"),
                          TestDb::ReadFile(QStringLiteral("served/library.db")));
        TestDb::WriteFile(QStringLiteral("Other/other/game.kel"), "installed");
        TestHttpServer server;
        server.serveFolder(work.filePath(QStringLiteral("served")));
        TestDb::WriteFile(QStringLiteral("kel_portal.ini"),
                          QStringLiteral("[web]\nurl = http://127.0.0.1\nport = %1\n"
                                         "[security]\npublic_key =\n")
                              .arg(server.port())
                              .toLatin1());
        QProcess portal;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        portal.setProcessEnvironment(env);
        portal.setWorkingDirectory(QDir::currentPath());
        portal.start(QStringLiteral(KEL_PORTAL_BINARY), {"-uuid", "Other", "-download", "-start"});
        QVERIFY(portal.waitForStarted(kProcessTimeout));
        QVERIFY(portal.waitForFinished(kProcessTimeout));
        QCOMPARE(portal.exitCode(), 1);
        const QByteArray output = portal.readAllStandardOutput();
        QVERIFY2(output.contains("\nNo verified game library, so no game is known: the public key "
                                 "in the settings is not usable\n"),
                 output.constData());
        QVERIFY(!output.contains("Game not found"));
    }
};

QTEST_MAIN(TestCommandLineStep)
#include "tst_commandlinestep.moc"
