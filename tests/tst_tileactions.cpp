// What a tile's actions ask and say before they change anything: the
// questions' verb buttons and their sizes, a download that cannot fit, a
// client program that is missing, an update that did not finish, a folder
// no file manager opens, and the menu's order with its separator.
#include "actions/gameactions.h"
#include "library/gamepaths.h"
#include "library/mainwindow.h"
#include "support/actiondriver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "tiles/gameentry.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QPushButton>
#include <QTest>

namespace {

GameInfo game(bool installed, qint64 bytes = -1)
{
    GameInfo info = TestDb::Game(QStringLiteral("U1"));
    info.title = QStringLiteral("Moon Base");
    info.installed = installed;
    info.downloadBytes = bytes;
    return info;
}

// Runs an item of the tile's menu ("" for its main action) with the driver
// answering, and returns the number of quit requests meanwhile. The tile
// only asks; a window's controller acts, and the window asks the player.
int act(GameEntry& tile, const QString& item, ActionDriver& driver)
{
    MainWindow window(nullptr);
    QObject::connect(&tile, &GameEntry::actionRequested, &window,
                     [&window, &tile](const QString&, GameAction action) {
                         window.gameActions()->request(tile.gameInfo(), action);
                     });
    return QuitRequestsDuring([&] {
        if (item.isEmpty()) {
            tile.findChild<QPushButton*>(QStringLiteral("pushButton_Action"))->click();
            return;
        }
        driver.menuChoice = item;
        QMetaObject::invokeMethod(tile.findChild<QPushButton*>(QStringLiteral("pushButton")),
                                  "customContextMenuRequested", Q_ARG(QPoint, QPoint(5, 5)));
    });
}

} // namespace

Q_DECLARE_METATYPE(ActionDriver::Answer)

class TestTileActions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QLocale::setDefault(QLocale::c()); }

    // Questions name their action on the button, keep Cancel the default
    // and their specified text, and add what it costs as a further line.
    void questions_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("verb");
        QTest::addColumn<QString>("details"); // start of the further line
        QTest::newRow("uninstall frees what the folder holds")
            << true << qint64(-1) << "Uninstall"
            << "Verify Uninstall"
            << "This will completely remove Moon Base. Continue Uninstall?"
            << "Uninstall"
            << "This frees 2.0 KiB.";
        QTest::newRow("download says its size and the free space")
            << false << (qint64(3) << 20) << "Download"
            << "Verify Download"
            << "Download Moon Base?"
            << "Download"
            << "Download size: 3.0 MiB\nFree in ";
        QTest::newRow("download of unknown size says the free space") << false << qint64(-1) << ""
                                                                      << "Verify Download"
                                                                      << "Download Moon Base?"
                                                                      << "Download"
                                                                      << "Free in ";
        QTest::newRow("repair") << true << qint64(-1) << "Repair"
                                << "Verify Repair"
                                << "Repair Moon Base?"
                                << "Repair"
                                << "";
    }
    void questions()
    {
        QFETCH(bool, installed);
        QFETCH(qint64, bytes);
        QFETCH(QString, item);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, verb);
        QFETCH(QString, details);
        ScopedWorkDir work;
        if (installed) {
            TestDb::WriteFile(QStringLiteral("U1/nick/data.pak"), QByteArray(2000, 'd'));
            TestDb::WriteFile(QStringLiteral("U1/kel_client"), QByteArray(48, 'c'));
        }
        GameEntry tile(game(installed, bytes), QStringLiteral("Launch"), nullptr);
        const QStringList before = QDir(QStringLiteral("U1")).entryList();

        ActionDriver driver;
        driver.answer = ActionDriver::Cancel;
        QCOMPARE(act(tile, item, driver), 0);

        QCOMPARE(driver.questions.size(), 1);
        const ActionDriver::Question& asked = driver.questions.first();
        QCOMPARE(asked.title, title);
        QCOMPARE(asked.text, text);
        QCOMPARE(asked.yesText, verb);
        QCOMPARE(asked.buttons, QMessageBox::Yes | QMessageBox::Cancel);
        QCOMPARE(asked.defaultButton, QMessageBox::Cancel);
        if (details.isEmpty())
            QVERIFY(asked.informativeText.isEmpty());
        else
            QVERIFY2(asked.informativeText.startsWith(details), qPrintable(asked.informativeText));
        if (details.startsWith(QLatin1String("Download")) ||
            details.startsWith(QLatin1String("Free")))
            QVERIFY(asked.informativeText.contains(QDir::currentPath()));
        QVERIFY(driver.dialogTiles.isEmpty());
        QCOMPARE(QDir(QStringLiteral("U1")).entryList(), before);
    }

    // A game larger than the free space is not started: the player is
    // told how much is missing, and no question or download follows.
    void downloadThatCannotFit()
    {
        ScopedWorkDir work;
        GameEntry tile(game(false, qint64(1) << 60), QStringLiteral("Download"), nullptr);
        ActionDriver driver;
        driver.answer = ActionDriver::Yes;
        QCOMPARE(act(tile, QString(), driver), 0);
        QCOMPARE(driver.questions.size(), 1);
        QCOMPARE(driver.questions.first().title, QStringLiteral("Not enough space"));
        QVERIFY2(driver.questions.first().text.contains(QStringLiteral("1.0 EiB")),
                 qPrintable(driver.questions.first().text));
        QVERIFY(driver.questions.first().text.contains(QStringLiteral("more are needed")));
        QVERIFY(driver.dialogTiles.isEmpty());
        QVERIFY(!QFileInfo::exists(QStringLiteral("U1")));
    }

    // Launch: a missing client is named and Repair offered; a game whose
    // update did not finish asks first; so does Play of a game with an
    // update available (update first, or play this version); a whole game
    // starts at once. The launcher's own questions have their action as
    // the default.
    void launch_data()
    {
        QTest::addColumn<bool>("client");
        QTest::addColumn<bool>("incomplete");
        QTest::addColumn<bool>("update");
        QTest::addColumn<ActionDriver::Answer>("answer");
        QTest::addColumn<QString>("asked"); // title of the box shown, if any
        QTest::addColumn<QString>("verb");
        QTest::addColumn<int>("quits");
        QTest::newRow("client missing, declined")
            << false << false << false << ActionDriver::Cancel << "Client missing"
            << "Repair" << 0;
        QTest::newRow("update incomplete, declined")
            << true << true << false << ActionDriver::Cancel << "Verify Launch"
            << "Launch" << 0;
        QTest::newRow("update incomplete, Enter launches")
            << true << true << false << ActionDriver::Enter << "Verify Launch"
            << "Launch" << 1;
        QTest::newRow("update available, this version played")
            << true << false << true << ActionDriver::No << "Update available"
            << "Update" << 1;
        QTest::newRow("update available, Escape plays nothing")
            << true << false << true << ActionDriver::Escape << "Update available"
            << "Update" << 0;
        QTest::newRow("update available, updated first")
            << true << false << true << ActionDriver::Yes << "Update available"
            << "Update" << 0;
        QTest::newRow("whole game") << true << false << false << ActionDriver::Cancel << ""
                                    << "" << 1;
    }
    void launch()
    {
        QFETCH(bool, client);
        QFETCH(bool, incomplete);
        QFETCH(bool, update);
        QFETCH(ActionDriver::Answer, answer);
        QFETCH(QString, asked);
        QFETCH(QString, verb);
        QFETCH(int, quits);
        ScopedWorkDir work;
        GameInfo info = game(true);
        info.updateAvailable = update;
        info.updateBytes = update ? qint64(1258291) : qint64(-1);
        TestDb::WriteMarker(GamePaths::MarkerPath(info), {info.uuid});
        if (client)
            WriteRecordingClient(GamePaths::ClientProgram(info));
        if (incomplete)
            TestDb::WriteFile(GamePaths::IncompletePath(info), QByteArray());
        GameEntry tile(info, QStringLiteral("Launch"), nullptr);
        QCOMPARE(tile.isIncomplete(), incomplete);

        ActionDriver driver;
        driver.answer = answer;
        QCOMPARE(act(tile, QStringLiteral("Play"), driver), quits);
        QStringList titles;
        for (const ActionDriver::Question& question : driver.questions)
            titles << question.title;
        QCOMPARE(titles, asked.isEmpty() ? QStringList() : QStringList{asked});
        if (!asked.isEmpty()) {
            QCOMPARE(driver.questions.first().yesText, verb);
            QCOMPARE(driver.questions.first().defaultButton, QMessageBox::Yes);
        }
        if (update) {
            QCOMPARE(driver.questions.first().noText, QStringLiteral("Play This Version"));
            QCOMPARE(driver.questions.first().informativeText,
                     QStringLiteral("The update fetches 1.2 MiB."));
        }
        if (!client)
            QVERIFY(driver.questions.first().text.contains(QDir::toNativeSeparators(
                QDir::current().absoluteFilePath(QStringLiteral("U1/kel_client")))));
        QVERIFY(driver.dialogTiles.isEmpty());
        if (quits)
            QTRY_VERIFY(QFileInfo::exists(QStringLiteral("U1/started.txt")));
        else
            QVERIFY(!QFileInfo::exists(QStringLiteral("U1/started.txt")));
    }

    // The installed game's menu keeps its items' order, names the folder
    // action for this system and sets Uninstall apart; a game whose
    // download was cut off offers, apart, to remove what it fetched.
    void menu_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<bool>("incomplete");
        QTest::addColumn<QStringList>("items");
        QTest::newRow("installed")
            << true << false << QStringList{"Play", "Open Folder", "Repair", "-", "Uninstall"};
        QTest::newRow("not installed") << false << false << QStringList{"Download"};
        QTest::newRow("download cut off")
            << false << true << QStringList{"Download", "-", "Remove files"};
    }
    void menu()
    {
        QFETCH(bool, installed);
        QFETCH(bool, incomplete);
        QFETCH(QStringList, items);
        ScopedWorkDir work;
        if (incomplete)
            TestDb::WriteFile(GamePaths::IncompletePath(game(installed)), QByteArray());
        GameEntry tile(game(installed), QStringLiteral("Launch"), nullptr);
        ActionDriver driver;
        act(tile, QStringLiteral("none such"), driver);
        QCOMPARE(driver.menus, QList<QStringList>{items});
    }

    // Remove files asks (Cancel the default: it only destroys), names what
    // it frees, and takes the game's folder.
    void removeFiles_data()
    {
        QTest::addColumn<ActionDriver::Answer>("answer");
        QTest::addColumn<bool>("removed");
        QTest::newRow("declined by Enter") << ActionDriver::Enter << false;
        QTest::newRow("removed") << ActionDriver::Yes << true;
    }
    void removeFiles()
    {
        QFETCH(ActionDriver::Answer, answer);
        QFETCH(bool, removed);
        ScopedWorkDir work;
        const GameInfo info = game(false);
        TestDb::WriteFile(GamePaths::IncompletePath(info), QByteArray());
        TestDb::WriteFile(QStringLiteral("U1/nick/data.pak"), QByteArray(2048, 'd'));
        GameEntry tile(info, QStringLiteral("Launch"), nullptr);
        ActionDriver driver;
        driver.answer = answer;
        QCOMPARE(act(tile, QStringLiteral("Remove files"), driver), 0);
        QCOMPARE(driver.questions.size(), 1);
        QCOMPARE(driver.questions.first().title, QStringLiteral("Remove Files"));
        QCOMPARE(driver.questions.first().defaultButton, QMessageBox::Cancel);
        QCOMPARE(driver.questions.first().informativeText,
                 QStringLiteral("This frees 2.0 KiB. A later download starts over."));
        QTRY_COMPARE(QFileInfo::exists(QStringLiteral("U1")), !removed);
    }

    // With nothing to open a folder, the player is told where the game is.
    void openFolderWithoutFileManager()
    {
        ScopedWorkDir work;
        TestDb::WriteFile(QStringLiteral("U1/nick/data.pak"), "x");
        GameEntry tile(game(true), QStringLiteral("Launch"), nullptr);
        // A handler that cannot take the folder, as when no file manager
        // answers: the desktop services report the folder not opened.
        QObject nobody;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &nobody, "noSuchSlot");
        ActionDriver driver;
        const int quits = act(tile, QStringLiteral("Open Folder"), driver);
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(quits, 0);
        QCOMPARE(driver.questions.size(), 1);
        QCOMPARE(driver.questions.first().title, QStringLiteral("Open Folder"));
        QVERIFY(driver.questions.first().text.contains(
            QDir::toNativeSeparators(work.filePath(QStringLiteral("U1/nick")))));
    }
};

QTEST_MAIN(TestTileActions)
#include "tst_tileactions.moc"
