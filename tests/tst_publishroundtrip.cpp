// The whole road: content folder -> kel_publish -> a real HTTP server
// (kel_serve, nginx) -> the launcher's command-line download -> a game
// folder the launcher counts as installed, and a client it starts.
#include "support/nginxserver.h"
#include "support/publishtools.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include "base/platform.h"
#include "library/gamepaths.h"
#include "library/librarysuccessor.h"
#include "testpaths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

using namespace PublishTools;

namespace {

const QString kUuid = QStringLiteral("5e0c7a21-round-trip");
const QString kNick = QStringLiteral("voyage");

QString clientName()
{
    return QStringLiteral("client_%1_1_0").arg(QLatin1String(PlatformName(CurrentPlatform())));
}

// Game files beside the marker; nothing under "scripts", which a repair
// removes and fetches again on purpose.
const QMap<QString, QByteArray>& gameFiles()
{
    static const QMap<QString, QByteArray> files = {
        {"readme.txt", "Voyage, a test game.\n"},
        {"data/levels/one.lvl", QByteArray(200000, 'x')},
        {"data/levels/two.lvl", "level two"},
        {"config/settings.cfg", "volume = 5\n"},
    };
    return files;
}

void writeSource(const QString& source)
{
    WriteGameIni(source, kNick,
                 {"title = Voyage", "uuid = " + kUuid, "description = about.txt",
                  "editable = config/*.cfg"});
    WriteFile(source + "/games/" + kNick + "/about.txt", "A voyage.\nIn two lines.\n");
    for (auto it = gameFiles().cbegin(); it != gameFiles().cend(); ++it)
        WriteFile(source + "/games/" + kNick + "/files/" + it.key(), it.value());

    // The demo client stands in for a real engine build.
    const QString client = source + "/clients/" + clientName() + "/" + ClientProgramName();
    QDir().mkpath(QFileInfo(client).path());
    QVERIFY(QFile::copy(QStringLiteral(KEL_CLIENT_BINARY), client));
    WriteFile(source + "/clients/" + clientName() + "/engine/data.pak", "engine data");
}

// Runs kel_portal -uuid <uuid> <mode> -start in portal against port. With
// -start the launcher closes the dialog when the run is done, starts the
// client and ends; the client writes what it saw to the report file.
Run runLauncher(const QString& portal, quint16 port, const QString& mode)
{
    WriteFile(portal + "/kel_portal.ini",
              QStringLiteral("[web]\nurl = http://127.0.0.1\nport = %1\n").arg(port).toUtf8());
    QFile::remove(portal + "/client-report.txt");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("KEL_CLIENT_REPORT", portal + "/client-report.txt");
    return RunProgram(QStringLiteral(KEL_PORTAL_BINARY), {"-uuid", kUuid, mode, "-start"}, portal,
                      environment, 120000);
}

// The game as the launcher must leave it: every file byte for byte, the
// client beside the game folder, and the marker naming the uuid.
void verifyInstalled(const QString& portal, const QString& source)
{
    const QString game = portal + "/" + kUuid + "/" + kNick;
    for (auto it = gameFiles().cbegin(); it != gameFiles().cend(); ++it)
        QCOMPARE(TestDb::ReadFile(game + "/" + it.key()),
                 TestDb::ReadFile(source + "/games/" + kNick + "/files/" + it.key()));
    QCOMPARE(QueryRows(game + "/game.kel", "SELECT uuid FROM settings"), QStringList(kUuid));
    QCOMPARE(TestDb::ReadFile(portal + "/" + kUuid + "/" + ClientProgramName()),
             TestDb::ReadFile(QStringLiteral(KEL_CLIENT_BINARY)));
    QCOMPARE(TestDb::ReadFile(portal + "/" + kUuid + "/engine/data.pak"),
             QByteArray("engine data"));

    // The launcher started the client in the uuid folder, and the client
    // found its game there.
    const QString report = portal + "/client-report.txt";
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(report).size() > 0, 20000);
    const QString text = QString::fromUtf8(TestDb::ReadFile(report));
    QVERIFY2(text.contains("running Voyage") && text.contains("Game folder: " + kNick) &&
                 text.contains(QDir(portal + "/" + kUuid).canonicalPath()),
             qPrintable(text));
}

} // namespace

class TestPublishRoundTrip : public QObject
{
    Q_OBJECT

private slots:
    void downloadsPublishedGame_data();
    void downloadsPublishedGame();
    void repairFetchesOnlyTheChangedFile();
};

void TestPublishRoundTrip::downloadsPublishedGame_data()
{
    QTest::addColumn<bool>("nginx");
    QTest::newRow("kel_serve") << false;
    QTest::newRow("nginx") << true;
}

void TestPublishRoundTrip::downloadsPublishedGame()
{
    QFETCH(bool, nginx);
    ScopedWorkDir work;
    const QString source = work.filePath("source");
    const QString server = work.filePath("server");
    const QString portal = work.filePath("portal");
    writeSource(source);
    const Run publish = Publish(source, server);
    QVERIFY2(publish.exitCode == 0, qPrintable(publish.err));
    QDir().mkpath(portal);

    std::unique_ptr<ServeProcess> serve;
    std::unique_ptr<NginxServer> nginxServer;
    quint16 port = 0;
    if (nginx) {
        // nginx as the README configures it: its root is the link to the tree.
        nginxServer = std::make_unique<NginxServer>(Served(server));
        QVERIFY2(nginxServer->isRunning(), qPrintable(nginxServer->errorString()));
        port = nginxServer->port();
    } else {
        serve = std::make_unique<ServeProcess>(server);
        QVERIFY2(serve->isRunning(), qPrintable(serve->startupLine()));
        port = serve->port();
    }

    const Run launcher = runLauncher(portal, port, "-download");
    QVERIFY2(launcher.exitCode == 0, qPrintable(launcher.out + launcher.err));
    verifyInstalled(portal, source);
}

void TestPublishRoundTrip::repairFetchesOnlyTheChangedFile()
{
    ScopedWorkDir work;
    const QString source = work.filePath("source");
    const QString server = work.filePath("server");
    const QString portal = work.filePath("portal");
    writeSource(source);
    QCOMPARE(Publish(source, server).exitCode, 0);
    QDir().mkpath(portal);
    ServeProcess serve(server);
    QVERIFY2(serve.isRunning(), qPrintable(serve.startupLine()));

    Run launcher = runLauncher(portal, serve.port(), "-download");
    QVERIFY2(launcher.exitCode == 0, qPrintable(launcher.out + launcher.err));
    verifyInstalled(portal, source);

    // One file changes on the server.
    WriteFile(source + "/games/" + kNick + "/files/data/levels/two.lvl", "level two, revised");
    const Run update = Publish(source, server);
    QCOMPARE(update.exitCode, 0);
    QCOMPARE(CopiedPaths(update.out), QStringList(kNick + "/data/levels/two.lvl"));

    const int mark = serve.requests().size();
    launcher = runLauncher(portal, serve.port(), "-repair");
    QVERIFY2(launcher.exitCode == 0, qPrintable(launcher.out + launcher.err));
    QCOMPARE(TestDb::ReadFile(portal + "/" + kUuid + "/" + kNick + "/data/levels/two.lvl"),
             QByteArray("level two, revised"));
    // The library (and whether it has a successor yet) and the manifest are
    // fetched on every run; of the files, only the changed one. The tree
    // places every file under its SHA-256, so the manifest and the file are
    // asked for as objects.
    const auto sha256 = [](const QByteArray& bytes) {
        return QString::fromLatin1(
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    };
    const auto objectOf = [&sha256](const QByteArray& bytes) {
        return GamePaths::ObjectServerPath(sha256(bytes));
    };
    const QString manifestObject =
        objectOf(TestDb::ReadFile(Served(server) + "/" + kNick + "/patch.db"));
    const QString successor =
        LibrarySuccessor::ServerPath(sha256(TestDb::ReadFile(Served(server) + "/library.db")));
    QTRY_COMPARE(serve.requests(mark),
                 QStringList({"GET /library.db", "GET /" + successor, "GET /" + manifestObject,
                              "GET /" + objectOf("level two, revised")}));
    verifyInstalled(portal, source);
}

QTEST_GUILESS_MAIN(TestPublishRoundTrip)
#include "tst_publishroundtrip.moc"
