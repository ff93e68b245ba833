#include "library/mainwindow.h"
#include "support/actiondriver.h"
#include "support/outputcapture.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "tiles/gameentry.h"

#include <QSqlDatabase>
#include <QTest>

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

void openLibrary()
{
    QSqlDatabase db =
        QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("GAME_LIBRARY"));
    db.setDatabaseName(QDir::current().absoluteFilePath(QStringLiteral("library.db")));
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
    OutputCapture output;
    outcome.quits = QuitRequestsDuring([&] { window.populateGameList(); });
    outcome.printed = output.text();
    outcome.dialogTiles = driver.dialogTiles;
    return outcome;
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
        QTest::newRow("download") << int(Download) << false << QByteArray("oTHER") << other
                                  << "" << QByteArray();
        QTest::newRow("patch") << int(Patch) << false << QByteArray("oTHER") << other << ""
                               << QByteArray();
        QTest::newRow("repair") << int(Repair) << false << QByteArray("oTHER") << other << ""
                                << QByteArray();
        QTest::newRow("download and start") << int(Download) << true << QByteArray("oTHER")
                                            << other << "Other" << QByteArray();
        QTest::newRow("patch and start")
            << int(Patch) << true << QByteArray("other") << other << "Other" << QByteArray();
        QTest::newRow("repair and start")
            << int(Repair) << true << QByteArray("OTHER") << other << "Other" << QByteArray();
        QTest::newRow("no mode") << int(None) << false << QByteArray("Other") << QStringList()
                                 << "" << QByteArray();
        QTest::newRow("no mode, start") << int(None) << true << QByteArray("Other")
                                        << QStringList() << "" << QByteArray();
        QTest::newRow("first of two matches")
            << int(Download) << true << QByteArray("Abc-1") << QStringList{"ABC-1"} << "ABC-1"
            << QByteArray();
        QTest::newRow("unknown uuid") << int(Download) << true << QByteArray("nope")
                                      << QStringList() << "" << QByteArray("Game not found: nope\n");
        QTest::newRow("unknown uuid, no mode") << int(None) << false << QByteArray("nope")
                                               << QStringList() << ""
                                               << QByteArray("Game not found: nope\n");
        QTest::newRow("no uuid") << int(Download) << true << QByteArray() << QStringList() << ""
                                 << QByteArray();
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
        settings.nWebPort = ClosedPort();
        settings.nDownloadMode = DownloadMode(mode);
        settings.bStart = start;
        settings.strUuid = uuid.toStdString();
        MainWindow window(&settings);
        openLibrary();
        window.show();

        const Outcome first = build(window);
        QCOMPARE(first.dialogTiles, dialogTiles);
        QCOMPARE(first.quits, started.isEmpty() ? 0 : 1);
        QCOMPARE(first.printed, printed);
        if (!started.isEmpty()) {
            const QString record = started + QStringLiteral("/started.txt");
            QTRY_VERIFY(QFileInfo::exists(record));
            QFile file(record);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromLocal8Bit(file.readAll()),
                     QDir(started).canonicalPath() + QStringLiteral("\n0\n"));
        }
        QVERIFY(window.isVisible());

        const Outcome second = build(window);
        QVERIFY(second.dialogTiles.isEmpty());
        QCOMPARE(second.quits, 0);
        QVERIFY(second.printed.isEmpty());
        QCOMPARE(window.findChildren<GameEntry*>().size(), 3);
    }
};

QTEST_MAIN(TestCommandLineStep)
#include "tst_commandlinestep.moc"
