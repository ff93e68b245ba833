#include "actions/gameactions.h"
#include "download/downloadspanel.h"
#include "library/gamepaths.h"
#include "library/gametilelist.h"
#include "library/mainwindow.h"
#include "support/actiondriver.h"
#include "support/httpserver.h"
#include "support/publishtools.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/windowfixture.h"
#include "tiles/elidedlabel.h"
#include "tiles/gameentry.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDirIterator>
#include <QDockWidget>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <memory>

#include <time.h>

namespace {

const QString Installed = QStringLiteral("U1");
const QString Available = QStringLiteral("U2");

// Every entry below the working directory, links and hidden entries
// included, so a comparison shows any change on disk.
QStringList tree()
{
    QStringList paths;
    QDirIterator it(QStringLiteral("."),
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(it.next());
    paths.sort();
    return paths;
}

GameEntry* tileOf(MainWindow& window, const QString& uuid)
{
    const QList<GameEntry*> tiles = window.findChildren<GameEntry*>();
    for (GameEntry* tile : tiles) {
        if (tile->gameInfo().uuid == uuid)
            return tile;
    }
    return nullptr;
}

// A library of two games in the working directory: "Alpha" (U1) is
// installed, with its client, scripts and data; "Beta" (U2) is not. The
// window shows both, its downloads aimed at a server that publishes
// nothing (so a run fails, the server having answered).
class Fixture
{
public:
    Fixture()
    {
        TestDb::WriteLibrary(QStringLiteral("library.db"),
                             {{QStringLiteral("Alpha"), Installed, QStringLiteral("alpha"),
                               QVariant(), QByteArray("first")},
                              {QStringLiteral("Beta"), Available, QStringLiteral("beta"),
                               QVariant(), QByteArray("second")}});
        TestDb::WriteMarker(QStringLiteral("U1/alpha/game.kel"), {Installed});
        TestDb::WriteFile(QStringLiteral("U1/alpha/scripts/main.lua"), "print()");
        TestDb::WriteFile(QStringLiteral("U1/alpha/data.pak"), "data");
        WriteRecordingClient(QStringLiteral("U1/kel_client"));

        settings.strWebUrl = "http://127.0.0.1";
        settings.nWebPort = nothing.port();
        window = std::make_unique<MainWindow>(&settings);
        window->show();
        rebuild();
    }

    // Rebuilds the lists and waits until they are shown.
    void rebuild() { QVERIFY(WindowFixture::Rebuild(*window)); }

    // The lists an action asked for are shown (or none was asked for).
    bool settled() const { return !window->isBuilding(); }

    GameEntry* tile(const QString& uuid) { return tileOf(*window, uuid); }

    TestHttpServer nothing;
    PortalSettings settings;
    std::unique_ptr<MainWindow> window;
};

// Starts an action the way the user does: the main button, or an item of
// the button's context menu (which the driver picks).
void trigger(GameEntry* tile, const QString& how, ActionDriver& driver)
{
    auto* button = tile->findChild<QPushButton*>(QStringLiteral("pushButton"));
    if (how == QLatin1String("button")) {
        button->click();
        return;
    }
    driver.menuChoice = how;
    QMetaObject::invokeMethod(button, "customContextMenuRequested", Q_ARG(QPoint, QPoint(5, 5)));
}

// Reaches a tile the other ways it takes input: a click or a right click
// on its title, its frame or its margin, a key while it has the focus.
void reach(GameEntry* tile, const QString& via)
{
    auto* label = tile->findChild<QLabel*>(QStringLiteral("labelTitle"));
    auto* frame = tile->findChild<QFrame*>(QStringLiteral("frame"));
    const QPoint margin(tile->width() - 1, tile->height() / 2);
    auto rightClick = [](QWidget* widget, const QPoint& pos) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, pos, widget->mapToGlobal(pos));
        QApplication::sendEvent(widget, &event);
    };
    if (via == QLatin1String("title click")) {
        QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(3, 3));
    } else if (via == QLatin1String("frame click")) {
        QTest::mouseClick(frame, Qt::LeftButton, {}, QPoint(frame->width() - 2, 2));
    } else if (via == QLatin1String("enter") || via == QLatin1String("return")) {
        tile->setFocus(Qt::TabFocusReason);
        QTest::keyClick(tile, via == QLatin1String("enter") ? Qt::Key_Enter : Qt::Key_Return);
    } else if (via == QLatin1String("title right click")) {
        rightClick(label, QPoint(3, 3));
    } else if (via == QLatin1String("frame right click")) {
        rightClick(frame, QPoint(frame->width() - 2, frame->height() - 2));
    } else if (via == QLatin1String("margin right click")) {
        rightClick(tile, margin);
    } else if (via == QLatin1String("menu key")) {
        tile->setFocus(Qt::TabFocusReason);
        QTest::keyClick(tile, Qt::Key_Menu);
    } else {
        QFAIL(qPrintable(via));
    }
}

class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls.append(url); }
};

} // namespace

Q_DECLARE_METATYPE(ActionDriver::Answer)
Q_DECLARE_METATYPE(RunStatus::Phase)

class TestGameActions : public QObject
{
    Q_OBJECT

private slots:
    void menuItems_data()
    {
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<QStringList>("items");
        QTest::newRow("installed")
            << Installed << QStringList{"Play", OpenFolderText(), "Repair", "-", "Uninstall"};
        QTest::newRow("available") << Available << QStringList{"Download"};
    }
    // The menu of each state; dismissing it starts nothing.
    void menuItems()
    {
        QFETCH(QString, uuid);
        QFETCH(QStringList, items);
        ScopedWorkDir work;
        Fixture fixture;
        const QStringList before = tree();
        QPointer<GameEntry> tile = fixture.tile(uuid);
        QVERIFY(tile);

        ActionDriver driver;
        const int quits = QuitRequestsDuring([&] { trigger(tile, QString(), driver); });

        QCOMPARE(driver.menus, QList<QStringList>{items});
        QVERIFY(driver.questions.isEmpty());
        QVERIFY(driver.dialogTiles.isEmpty());
        QCOMPARE(quits, 0);
        QVERIFY(tile); // no rebuild
        QVERIFY(fixture.settled());
        QCOMPARE(tree(), before);
    }

    // The whole tile is the target: its title, its frame and the keyboard
    // reach the same action as the button, and a right click anywhere (or
    // the menu key) opens the same menu. Declined or dismissed, nothing
    // happens.
    void wholeTile_data()
    {
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<QString>("via");
        QTest::addColumn<QStringList>("questions");
        QTest::addColumn<QList<QStringList>>("menus");
        QTest::addColumn<int>("quits");
        const QStringList download{"Download Beta?"};
        const QStringList installedMenu{"Play", OpenFolderText(), "Repair", "-", "Uninstall"};
        const QStringList availableMenu{"Download"};
        QTest::newRow("title click, available")
            << Available << "title click" << download << QList<QStringList>{} << 0;
        QTest::newRow("frame click, available")
            << Available << "frame click" << download << QList<QStringList>{} << 0;
        QTest::newRow("enter, available")
            << Available << "enter" << download << QList<QStringList>{} << 0;
        QTest::newRow("title click, installed")
            << Installed << "title click" << QStringList{} << QList<QStringList>{} << 1;
        QTest::newRow("return, installed")
            << Installed << "return" << QStringList{} << QList<QStringList>{} << 1;
        QTest::newRow("title right click, installed")
            << Installed << "title right click" << QStringList{}
            << QList<QStringList>{installedMenu} << 0;
        QTest::newRow("frame right click, available")
            << Available << "frame right click" << QStringList{}
            << QList<QStringList>{availableMenu} << 0;
        QTest::newRow("margin right click, installed")
            << Installed << "margin right click" << QStringList{}
            << QList<QStringList>{installedMenu} << 0;
        QTest::newRow("menu key, available")
            << Available << "menu key" << QStringList{} << QList<QStringList>{availableMenu} << 0;
    }
    void wholeTile()
    {
        QFETCH(QString, uuid);
        QFETCH(QString, via);
        QFETCH(QStringList, questions);
        QFETCH(QList<QStringList>, menus);
        QFETCH(int, quits);
        ScopedWorkDir work;
        Fixture fixture;
        const QStringList before = tree();
        QPointer<GameEntry> tile = fixture.tile(uuid);
        QVERIFY(tile);

        ActionDriver driver;
        driver.answer = ActionDriver::Cancel;
        const int quitRequests = QuitRequestsDuring([&] { reach(tile, via); });

        QStringList asked;
        for (const ActionDriver::Question& question : driver.questions)
            asked << question.text;
        QCOMPARE(asked, questions);
        QCOMPARE(driver.menus, menus);
        QCOMPARE(quitRequests, quits);
        QVERIFY(driver.dialogTiles.isEmpty());
        QVERIFY(tile);
        QVERIFY(fixture.settled());
        if (quits)
            QTRY_VERIFY(QFileInfo::exists(QStringLiteral("U1/started.txt")));
        else
            QCOMPARE(tree(), before);
    }

    // The keyboard focus is drawn on the tile that holds it.
    void focusIsDrawn()
    {
        ScopedWorkDir work;
        Fixture fixture;
        GameEntry* tile = fixture.tile(Available);
        QVERIFY(tile);
        const QImage without = tile->grab().toImage();
        fixture.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(fixture.window.get()));
        tile->setFocus(Qt::TabFocusReason);
        QVERIFY(tile->hasFocus());
        QVERIFY(tile->grab().toImage() != without);
    }

    // Each confirmed action over the answers a user can give. Only Yes goes
    // on; Enter and Escape both hit Cancel, the default.
    void confirmedActions_data()
    {
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<QString>("how");
        QTest::addColumn<ActionDriver::Answer>("answer");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("gone");
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<bool>("installedAfter");

        struct Action
        {
            const char* name;
            QString uuid, how, title, text;
            QStringList gone, kept;
            bool installedAfter;
        };
        const QStringList all{"U1/kel_client", "U1/alpha/game.kel", "U1/alpha/data.pak",
                              "U1/alpha/scripts/main.lua"};
        const QList<Action> actions{
            {"uninstall", Installed, "Uninstall", "Verify Uninstall",
             "This will completely remove Alpha. Continue Uninstall?", QStringList{"U1"},
             QStringList{}, false},
            {"repair", Installed, "Repair", "Verify Repair", "Repair Alpha?",
             QStringList{"U1/alpha/scripts"},
             QStringList{"U1/kel_client", "U1/alpha/game.kel", "U1/alpha/data.pak"}, true},
            {"download item", Available, "Download", "Verify Download", "Download Beta?",
             QStringList{}, all, false},
            {"download button", Available, "button", "Verify Download", "Download Beta?",
             QStringList{}, all, false},
        };
        const QList<QPair<const char*, ActionDriver::Answer>> answers{
            {"yes", ActionDriver::Yes},
            {"cancel", ActionDriver::Cancel},
            {"enter", ActionDriver::Enter},
            {"escape", ActionDriver::Escape}};
        for (const Action& action : actions) {
            for (const auto& answer : answers) {
                QTest::addRow("%s, %s", action.name, answer.first)
                    << action.uuid << action.how << answer.second << action.title << action.text
                    << action.gone << action.kept << action.installedAfter;
            }
        }
    }
    void confirmedActions()
    {
        QFETCH(QString, uuid);
        QFETCH(QString, how);
        QFETCH(ActionDriver::Answer, answer);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QStringList, gone);
        QFETCH(QStringList, kept);
        QFETCH(bool, installedAfter);
        ScopedWorkDir work;
        Fixture fixture;
        const QStringList before = tree();
        QPointer<GameEntry> tile = fixture.tile(uuid);
        QVERIFY(tile);

        const bool installedBefore = tile->gameInfo().installed;
        ActionDriver driver;
        driver.answer = answer;
        const int quits = QuitRequestsDuring([&] { trigger(tile, how, driver); });

        QCOMPARE(driver.questions.size(), 1);
        const ActionDriver::Question& question = driver.questions.first();
        QCOMPARE(question.title, title);
        QCOMPARE(question.text, text);
        QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::Cancel);
        QCOMPARE(question.defaultButton, QMessageBox::Cancel);
        // The title in the text comes from the server: never markup.
        QCOMPARE(question.textFormat, Qt::PlainText);
        QCOMPARE(quits, 0);

        if (answer != ActionDriver::Yes) {
            QVERIFY(driver.dialogTiles.isEmpty());
            QVERIFY2(fixture.settled(), "a declined action must not rebuild the lists");
            QVERIFY(tile);
            QCOMPARE(tree(), before);
            return;
        }

        // Download and repair go to the window's queue: no dialog holds
        // the window, the panel shows the run, and the game's tile follows
        // its end: it moves to the other group when the game's installed
        // state changed, and stays the same tile otherwise.
        QVERIFY(driver.dialogTiles.isEmpty());
        const bool queued = how != QLatin1String("Uninstall");
        const bool moves = installedBefore != installedAfter;
        GameActions* actions = fixture.window->gameActions();
        QCOMPARE(actions->contains(uuid), queued);
        QCOMPARE(fixture.window->downloadsPanel()->isVisible(), queued);
        if (queued)
            QTRY_COMPARE_WITH_TIMEOUT(actions->status(uuid).phase, RunStatus::Phase::Failed, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(fixture.settled(), 10000);
        if (moves)
            QTRY_VERIFY2_WITH_TIMEOUT(!tile, "the game's tile moves to the other group", 10000);
        else
            QVERIFY2(tile, "a game that stays in its group keeps its tile");
        GameEntry* after = fixture.tile(uuid);
        QVERIFY(after);
        QCOMPARE(after->gameInfo().installed, installedAfter);
        if (queued) {
            // No server answers: the run failed, and the tile says so.
            QCOMPARE(actions->mode(uuid), how == QLatin1String("Repair") ? DownloadMode::Repair
                                                                         : DownloadMode::Download);
            GameEntry* failed = fixture.tile(uuid);
            QTRY_VERIFY_WITH_TIMEOUT(failed->stateText().startsWith(QStringLiteral("Failed")),
                                     10000);
            QCOMPARE(failed->mainAction(), TileAction::Retry);
        }
        for (const QString& path : gone)
            QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
        for (const QString& path : kept)
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
    }

    // A game whose folder vanished behind the launcher's back: nothing to
    // remove, the uninstall still succeeds and the lists show the truth.
    void uninstallOfMissingFolderRebuilds()
    {
        ScopedWorkDir work;
        Fixture fixture;
        QPointer<GameEntry> tile = fixture.tile(Installed);
        QVERIFY(tile && tile->gameInfo().installed);
        QVERIFY(QDir(QStringLiteral("U1")).removeRecursively());
        const QStringList before = tree();

        ActionDriver driver;
        driver.answer = ActionDriver::Yes;
        QuitRequestsDuring([&] { trigger(tile, QStringLiteral("Uninstall"), driver); });

        QCOMPARE(driver.questions.size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!tile, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(fixture.settled(), 10000);
        QVERIFY(fixture.tile(Installed));
        QVERIFY(!fixture.tile(Installed)->gameInfo().installed);
        QCOMPARE(tree(), before);
    }

    // A game the player moved elsewhere and linked back: uninstall removes
    // the game at the link's target and the link itself, and still never
    // reaches through a link found inside the game.
    void uninstallOfLinkedGameFolder()
    {
        ScopedWorkDir work;
        Fixture fixture;
        QDir().mkdir(QStringLiteral("elsewhere"));
        TestDb::WriteFile(QStringLiteral("outside/canary.txt"), "keep");
        QVERIFY(QDir().rename(QStringLiteral("U1"), QStringLiteral("elsewhere/U1")));
        QVERIFY(QFile::link(work.filePath(QStringLiteral("elsewhere/U1")), QStringLiteral("U1")));
        QVERIFY(QFile::link(work.filePath(QStringLiteral("outside")),
                            QStringLiteral("U1/alpha/scripts/outside")));
        fixture.rebuild();
        QPointer<GameEntry> tile = fixture.tile(Installed);
        QVERIFY(tile && tile->gameInfo().installed);

        ActionDriver driver;
        driver.answer = ActionDriver::Yes;
        QuitRequestsDuring([&] { trigger(tile, QStringLiteral("Uninstall"), driver); });
        QTRY_VERIFY_WITH_TIMEOUT(!tile, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(fixture.settled(), 10000);

        QVERIFY(!QFileInfo(QStringLiteral("U1")).isSymLink());
        QVERIFY(!QFileInfo::exists(QStringLiteral("U1")));
        QVERIFY(!QFileInfo::exists(QStringLiteral("elsewhere/U1")));
        QVERIFY(QFileInfo::exists(QStringLiteral("elsewhere")));
        QCOMPARE(TestDb::ReadFile(QStringLiteral("outside/canary.txt")), QByteArray("keep"));
        QVERIFY(!fixture.tile(Installed)->gameInfo().installed);
    }

    // Launch from the main button or the menu item: the client starts from
    // the game's folder in the working directory with no arguments, even
    // though it came without the execute permission, and the launcher is
    // asked to quit. A client that cannot be started changes nothing.
    void launch_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QByteArray>("program"); // "" for no program at all
        QTest::addColumn<bool>("starts");
        const QByteArray script = "recording client";
        QTest::newRow("button") << "button" << script << true;
        QTest::newRow("menu item") << "Play" << script << true;
        QTest::newRow("button, missing program") << "button" << QByteArray() << false;
        QTest::newRow("menu item, missing program") << "Play" << QByteArray() << false;
        QTest::newRow("not a program")
            << "button" << QByteArray("\x01\x02 not a program\n") << false;
    }
    void launch()
    {
        QFETCH(QString, how);
        QFETCH(QByteArray, program);
        QFETCH(bool, starts);
        ScopedWorkDir work;
        Fixture fixture;
        QFile::remove(QStringLiteral("U1/kel_client"));
        if (program == "recording client")
            WriteRecordingClient(QStringLiteral("U1/kel_client"));
        else if (!program.isEmpty())
            TestDb::WriteFile(QStringLiteral("U1/kel_client"), program);
        QPointer<GameEntry> tile = fixture.tile(Installed);
        QVERIFY(tile);

        ActionDriver driver;
        const int quits = QuitRequestsDuring([&] { trigger(tile, how, driver); });

        // A client that is missing or does not start is reported (Repair,
        // offered for a missing one, is declined here).
        QCOMPARE(driver.questions.size(), starts ? 0 : 1);
        QVERIFY(driver.dialogTiles.isEmpty());
        QVERIFY2(tile && fixture.settled(), "launching must not rebuild the lists");
        QVERIFY(fixture.window->isVisible());
        QCOMPARE(quits, starts ? 1 : 0);
        if (!starts)
            return;
        QTRY_VERIFY(QFileInfo::exists(QStringLiteral("U1/started.txt")));
        QFile record(QStringLiteral("U1/started.txt"));
        QVERIFY(record.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromLocal8Bit(record.readAll()),
                 QDir(QStringLiteral("U1")).canonicalPath() + QStringLiteral("\n0\n"));
    }

    // Open Folder hands the file manager the game folder in the working
    // directory (not beside the executable), whether it exists or not.
    void showInExplorer_data()
    {
        QTest::addColumn<bool>("folderExists");
        QTest::newRow("present") << true;
        QTest::newRow("vanished") << false;
    }
    void showInExplorer()
    {
        QFETCH(bool, folderExists);
        ScopedWorkDir work;
        Fixture fixture;
        if (!folderExists)
            QVERIFY(QDir(QStringLiteral("U1/alpha")).removeRecursively());
        const QStringList before = tree();
        QPointer<GameEntry> tile = fixture.tile(Installed);
        UrlRecorder recorder;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");

        ActionDriver driver;
        const int quits = QuitRequestsDuring([&] { trigger(tile, OpenFolderText(), driver); });
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));

        QCOMPARE(recorder.urls,
                 QList<QUrl>{QUrl::fromLocalFile(work.filePath(QStringLiteral("U1/alpha")))});
        QVERIFY(QDir(QCoreApplication::applicationDirPath()) != QDir(work.path()));
        QVERIFY(driver.questions.isEmpty());
        QCOMPARE(quits, 0);
        QVERIFY(tile);
        QCOMPARE(tree(), before);
    }

    // The tile of a game with a stopped run resumes it (Retry after a
    // failure) without asking again, and the run fails again here.
    void buttonRetriesFailedRun()
    {
        ScopedWorkDir work;
        Fixture fixture;
        GameActions* actions = fixture.window->gameActions();
        QSignalSpy ended(actions, &GameActions::runEnded);
        QVERIFY(actions->enqueue(fixture.tile(Available)->gameInfo(), DownloadMode::Download));
        QTRY_COMPARE_WITH_TIMEOUT(actions->status(Available).phase, RunStatus::Phase::Failed,
                                  10000);
        QTRY_VERIFY_WITH_TIMEOUT(fixture.settled(), 10000);
        QCOMPARE(ended.size(), 1);

        ActionDriver driver;
        QuitRequestsDuring(
            [&] { trigger(fixture.tile(Available), QStringLiteral("button"), driver); });
        QVERIFY(driver.questions.isEmpty());
        QVERIFY(driver.dialogTiles.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 2, 10000);
        QCOMPARE(actions->status(Available).phase, RunStatus::Phase::Failed);
        QCOMPARE(actions->queue(), QStringList{Available});
    }

    // Closing the window asks first while a run goes or waits; a failed
    // run alone does not hold it.
    void closeAsksWhileRunsGo_data()
    {
        QTest::addColumn<QString>("run"); // none, going, failed
        QTest::addColumn<ActionDriver::Answer>("answer");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("closed");
        QTest::newRow("no run") << "none" << ActionDriver::Cancel << false << true;
        QTest::newRow("going, quit") << "going" << ActionDriver::Yes << true << true;
        QTest::newRow("going, cancel") << "going" << ActionDriver::Cancel << true << false;
        QTest::newRow("going, escape") << "going" << ActionDriver::Escape << true << false;
        QTest::newRow("going, Enter quits") << "going" << ActionDriver::Enter << true << true;
        QTest::newRow("failed") << "failed" << ActionDriver::Cancel << false << true;
    }
    void closeAsksWhileRunsGo()
    {
        QFETCH(QString, run);
        QFETCH(ActionDriver::Answer, answer);
        QFETCH(bool, asked);
        QFETCH(bool, closed);
        ScopedWorkDir work;
        Fixture fixture;
        TestHttpServer server;
        server.setStall(QStringLiteral("beta/patch.db"), 0);
        if (run == QLatin1String("going"))
            fixture.settings.nWebPort = server.port();
        GameActions* actions = fixture.window->gameActions();
        if (run != QLatin1String("none")) {
            QVERIFY(actions->enqueue(fixture.tile(Available)->gameInfo(), DownloadMode::Patch));
            if (run == QLatin1String("failed"))
                QTRY_COMPARE_WITH_TIMEOUT(actions->status(Available).phase,
                                          RunStatus::Phase::Failed, 10000);
        }

        ActionDriver driver;
        driver.answer = answer;
        QuitRequestsDuring([&] { fixture.window->close(); });
        QCOMPARE(driver.questions.size(), asked ? 1 : 0);
        if (asked) {
            QCOMPARE(driver.questions.first().buttons, QMessageBox::Yes | QMessageBox::Cancel);
            // A question of the launcher's own: its action is the default.
            QCOMPARE(driver.questions.first().defaultButton, QMessageBox::Yes);
        }
        QCOMPARE(fixture.window->isVisible(), !closed);
        QCOMPARE(actions->contains(Available), run != QLatin1String("none"));
    }

    // A session that ends with a run waiting, and a game whose run was cut
    // off: the next start offers both, once the lists are shown. Declined,
    // they wait in the queue, paused.
    void nextStartOffersResume_data()
    {
        QTest::addColumn<ActionDriver::Answer>("answer");
        QTest::addColumn<RunStatus::Phase>("phase");
        QTest::newRow("resume") << ActionDriver::Yes << RunStatus::Phase::Failed;
        QTest::newRow("not now") << ActionDriver::Escape << RunStatus::Phase::Paused;
    }
    void nextStartOffersResume()
    {
        QFETCH(ActionDriver::Answer, answer);
        QFETCH(RunStatus::Phase, phase);
        ScopedWorkDir work;
        {
            Fixture fixture;
            TestHttpServer server;
            server.setStall(QStringLiteral("beta/patch.db"), 0);
            fixture.settings.nWebPort = server.port();
            QVERIFY(fixture.window->gameActions()->enqueue(fixture.tile(Available)->gameInfo(),
                                                           DownloadMode::Download));
            QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(QStringLiteral("beta/patch.db")), 1,
                                      10000);
        }
        TestDb::WriteFile(QStringLiteral("U1/kel_run.incomplete"), "");

        ActionDriver driver;
        driver.answer = answer;
        Fixture fixture;
        QTRY_COMPARE_WITH_TIMEOUT(driver.questions.size(), 1, 10000);
        QCOMPARE(driver.questions.first().title, QStringLiteral("Resume Downloads"));
        QVERIFY(driver.questions.first().text.contains(QStringLiteral("\n  Beta\n  Alpha\n")));
        QCOMPARE(driver.questions.first().textFormat, Qt::PlainText);
        GameActions* actions = fixture.window->gameActions();
        QTRY_COMPARE_WITH_TIMEOUT(actions->queue(), (QStringList{Available, Installed}), 10000);
        QCOMPARE(actions->mode(Available), DownloadMode::Download);
        // Resumed, both fail here: no server answers.
        QTRY_COMPARE_WITH_TIMEOUT(actions->status(Available).phase, phase, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(actions->status(Installed).phase, phase, 10000);
        QVERIFY(fixture.window->downloadsPanel()->isVisible());
    }

    // A republish changes the manifest the library pins: an installed game
    // whose stored manifest is another says "Update available", and its
    // main action is Update (a patch run).
    void updateAvailable_data()
    {
        QTest::addColumn<QString>("pinned"); // "same", "other", "none": the library's pin
        QTest::addColumn<bool>("manifest");  // a manifest stored in the game folder
        QTest::addColumn<QString>("state");
        QTest::newRow("republished") << "other" << true << "Update available";
        QTest::newRow("current") << "same" << true << "Installed";
        QTest::newRow("library without pins") << "none" << true << "Installed";
        QTest::newRow("no manifest kept") << "other" << false << "Installed";
    }
    void updateAvailable()
    {
        QFETCH(QString, pinned);
        QFETCH(bool, manifest);
        QFETCH(QString, state);
        ScopedWorkDir work;
        const QByteArray stored = "manifest of version 1";
        const QByteArray pin =
            QCryptographicHash::hash(pinned == QLatin1String("same") ? stored : QByteArray("v2"),
                                     QCryptographicHash::Sha256)
                .toHex();
        const QString column =
            pinned == QLatin1String("none") ? QString() : QStringLiteral(", patch_sha256 TEXT");
        const QString value = pinned == QLatin1String("none")
                                  ? QString()
                                  : QStringLiteral(",'%1'").arg(QString::fromLatin1(pin));
        TestDb::WriteSql(QStringLiteral("library.db"),
                         {QStringLiteral("CREATE TABLE games (title TEXT, uuid TEXT, nickname "
                                         "TEXT, icon BLOB, description BLOB, kel_major_version "
                                         "INTEGER, kel_minor_version INTEGER%1)")
                              .arg(column),
                          QStringLiteral("INSERT INTO games VALUES ('Alpha','U1','alpha',NULL,"
                                         "NULL,1,0%1)")
                              .arg(value)});
        TestDb::WriteMarker(QStringLiteral("U1/alpha/game.kel"), {Installed});
        if (manifest)
            TestDb::WriteFile(QStringLiteral("U1/alpha/patch.db"), stored);
        WriteRecordingClient(QStringLiteral("U1/kel_client"));
        PortalSettings settings;
        settings.strWebUrl = "http://127.0.0.1";
        settings.nWebPort = ClosedPort();
        MainWindow window(&settings);
        window.show();
        QSignalSpy built(&window, &MainWindow::gameListBuilt);
        window.populateGameList();
        QVERIFY(built.wait(10000));
        GameEntry* tile = tileOf(window, Installed);
        QVERIFY(tile);
        QCOMPARE(tile->stateText().section(QStringLiteral(" \u00b7"), 0, 0), state);
        if (state != QLatin1String("Update available")) {
            QCOMPARE(tile->mainAction(), TileAction::Play);
            return;
        }
        QCOMPARE(tile->mainAction(), TileAction::Update);

        // The main action queues a patch run.
        tile->findChild<QPushButton*>(QStringLiteral("pushButton_Action"))->click();
        QCOMPARE(window.gameActions()->mode(Installed), DownloadMode::Patch);
    }

    // A game installed from a published tree, then republished with one
    // file changed: its tile says "Update available" with what the update
    // fetches (the changed file alone), and Play asks first.
    void updateAvailableFromRepublishedTree()
    {
        ScopedWorkDir work;
        const QString uuid = QStringLiteral("9d2f0c1e-orbit");
        const QString nick = QStringLiteral("orbit");
        const QString source = work.filePath(QStringLiteral("source"));
        const QString output = work.filePath(QStringLiteral("output"));
        PublishTools::WriteGameIni(source, nick, {"title = Orbit", "uuid = " + uuid});
        const QString files = source + "/games/" + nick + "/files/";
        TestDb::WriteFile(files + "big.pak", QByteArray(300000, 'b'));
        TestDb::WriteFile(files + "level.txt", "level one");
        PublishTools::Run published = PublishTools::Publish(source, output);
        QVERIFY2(published.exitCode == 0, qPrintable(published.err));
        ServeProcess serve(output);
        QVERIFY2(serve.isRunning(), qPrintable(serve.startupLine()));
        QDir().mkpath(QStringLiteral("portal"));
        QDir::setCurrent(work.filePath(QStringLiteral("portal")));

        PortalSettings settings;
        settings.strWebUrl = "http://127.0.0.1";
        settings.nWebPort = serve.port();
        MainWindow window(&settings);
        window.show();
        QSignalSpy built(&window, &MainWindow::gameListBuilt);
        window.refreshLibrary();
        QTRY_VERIFY_WITH_TIMEOUT(tileOf(window, uuid), WindowFixture::kListTimeoutMs);
        GameActions* actions = window.gameActions();
        QSignalSpy ended(actions, &GameActions::runEnded);
        QVERIFY(actions->enqueue(tileOf(window, uuid)->gameInfo(), DownloadMode::Patch));
        QVERIFY(ended.wait(20000));
        QCOMPARE(ended.first().at(1).toBool(), true);
        QTRY_VERIFY_WITH_TIMEOUT(tileOf(window, uuid) && tileOf(window, uuid)->gameInfo().installed,
                                 10000);
        QCOMPARE(tileOf(window, uuid)->mainAction(), TileAction::Play);

        TestDb::WriteFile(files + "level.txt", "level one, revised");
        published = PublishTools::Publish(source, output);
        QVERIFY2(published.exitCode == 0, qPrintable(published.err));
        built.clear();
        window.refreshLibrary();
        QTRY_COMPARE_WITH_TIMEOUT(
            tileOf(window, uuid) ? tileOf(window, uuid)->stateText() : QString(),
            QStringLiteral("Update available \u00b7 18 bytes"), WindowFixture::kListTimeoutMs);
        GameEntry* tile = tileOf(window, uuid);
        QCOMPARE(tile->mainAction(), TileAction::Update);
        QCOMPARE(tile->gameInfo().updateBytes, qint64(18));

        // The run was a patch: no client came with it.
        WriteRecordingClient(GamePaths::ClientProgram(tile->gameInfo()));
        ActionDriver driver;
        driver.answer = ActionDriver::Escape;
        QCOMPARE(QuitRequestsDuring([&] { trigger(tile, QStringLiteral("Play"), driver); }), 0);
        QCOMPARE(driver.questions.size(), 1);
        QCOMPARE(driver.questions.first().title, QStringLiteral("Update available"));
        QCOMPARE(driver.questions.first().informativeText,
                 QStringLiteral("The update fetches 18 bytes."));
        QVERIFY(!actions->contains(uuid));
    }

    // A run the last session left paused says how far it is from what is
    // on disk (partial files included), not 0%, before it runs again.
    void progressAfterRestart()
    {
        ScopedWorkDir work;
        TestDb::WriteSql(
            QStringLiteral("library.db"),
            {QStringLiteral("CREATE TABLE games (title TEXT, uuid TEXT, nickname TEXT, icon BLOB, "
                            "description BLOB, kel_major_version INTEGER, kel_minor_version "
                            "INTEGER)"),
             QStringLiteral("CREATE TABLE game_sizes (uuid TEXT, platform INTEGER, bytes "
                            "INTEGER)"),
             QStringLiteral("INSERT INTO games VALUES ('Beta','U2','beta',NULL,NULL,1,0)"),
             QStringLiteral(
                 "INSERT INTO game_sizes VALUES ('U2',1,1000),('U2',2,1000),('U2',3,1000)")});
        TestDb::WriteFile(QStringLiteral("U2/beta/data.pak"), QByteArray(200, 'a'));
        TestDb::WriteFile(QStringLiteral("U2/beta/big.pak.kelpart"), QByteArray(100, 'b'));
        TestDb::WriteFile(QStringLiteral("kel_queue.txt"), "kel-queue 1\ndownload paused U2\n");
        PortalSettings settings;
        settings.strWebUrl = "http://127.0.0.1";
        settings.nWebPort = ClosedPort();
        MainWindow window(&settings);
        window.show();
        window.populateGameList();
        GameActions* actions = window.gameActions();
        QTRY_COMPARE_WITH_TIMEOUT(actions->queue(), QStringList{QStringLiteral("U2")}, 10000);
        QTRY_COMPARE(actions->status(QStringLiteral("U2")).percent, 30);
        QCOMPARE(actions->status(QStringLiteral("U2")).phase, RunStatus::Phase::Paused);
        QTRY_COMPARE(tileOf(window, QStringLiteral("U2"))->stateText(),
                     QStringLiteral("Paused at 30%"));
    }

    // The stored library listed at start may not know a game the last
    // session queued (the server added it since): the offer waits for the
    // library the fetch brings, and names that game.
    void resumeOfferedOnFetchedLibrary()
    {
        ScopedWorkDir work;
        const TestDb::GameRow alpha{QStringLiteral("Alpha"), Installed, QStringLiteral("alpha"),
                                    QVariant(), QByteArray("first")};
        const TestDb::GameRow beta{QStringLiteral("Beta"), Available, QStringLiteral("beta"),
                                   QVariant(), QByteArray("second")};
        TestDb::WriteLibrary(QStringLiteral("served.db"), {alpha, beta});
        TestHttpServer server;
        server.setFile(QStringLiteral("library.db"), TestDb::ReadFile(QStringLiteral("served.db")));
        server.setStall(QStringLiteral("beta/patch.db"), 0);
        TestDb::WriteLibrary(QStringLiteral("library.db"), {alpha});
        TestDb::WriteFile(QStringLiteral("kel_queue.txt"), "kel-queue 1\ndownload queued U2\n");

        ActionDriver driver;
        driver.answer = ActionDriver::Yes;
        PortalSettings settings;
        settings.strWebUrl = "http://127.0.0.1";
        settings.nWebPort = server.port();
        MainWindow window(&settings);
        window.show();
        window.refreshLibrary();
        QTRY_COMPARE_WITH_TIMEOUT(driver.questions.size(), 1, 10000);
        QVERIFY2(driver.questions.first().text.contains(QStringLiteral("\n  Beta\n")),
                 qPrintable(driver.questions.first().text));
        QTRY_COMPARE_WITH_TIMEOUT(window.gameActions()->queue(), QStringList{Available}, 10000);
    }

    // A game with a run in the queue is neither uninstalled nor launched
    // from its menu: the player is offered to cancel the run first. Kept,
    // nothing changes; cancelled, the run stops and the action goes on
    // (the uninstall with its own question).
    void guardsOfQueuedGame_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<ActionDriver::Answer>("answer");
        QTest::addColumn<QStringList>("titles");
        QTest::newRow("uninstall, run kept")
            << "Uninstall" << ActionDriver::Cancel << QStringList{"Cancel Run First"};
        QTest::newRow("uninstall, run cancelled")
            << "Uninstall" << ActionDriver::Yes
            << QStringList{"Cancel Run First", "Verify Uninstall"};
        QTest::newRow("launch, run kept")
            << "Play" << ActionDriver::Escape << QStringList{"Cancel Run First"};
        QTest::newRow("launch, run cancelled")
            << "Play" << ActionDriver::Yes << QStringList{"Cancel Run First"};
    }
    void guardsOfQueuedGame()
    {
        QFETCH(QString, item);
        QFETCH(ActionDriver::Answer, answer);
        QFETCH(QStringList, titles);
        ScopedWorkDir work;
        Fixture fixture;
        TestHttpServer server;
        server.setStall(QStringLiteral("alpha/patch.db"), 0);
        fixture.settings.nWebPort = server.port();
        GameActions* actions = fixture.window->gameActions();
        QVERIFY(actions->enqueue(fixture.tile(Installed)->gameInfo(), DownloadMode::Patch));
        QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(QStringLiteral("alpha/patch.db")), 1, 10000);
        const QStringList before = tree();

        ActionDriver driver;
        driver.answer = answer;
        const bool goesOn = answer == ActionDriver::Yes;
        const bool uninstall = item == QLatin1String("Uninstall");
        const int quits = QuitRequestsDuring([&] {
            trigger(fixture.tile(Installed), item, driver);
            QTRY_COMPARE_WITH_TIMEOUT(driver.questions.size(), titles.size(), 10000);
            if (goesOn && uninstall)
                QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(QStringLiteral("U1")), 10000);
            if (goesOn && !uninstall)
                QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(QStringLiteral("U1/started.txt")),
                                         10000);
        });

        QStringList asked;
        for (const ActionDriver::Question& question : driver.questions)
            asked << question.title;
        QCOMPARE(asked, titles);
        const ActionDriver::Question& first = driver.questions.first();
        QCOMPARE(first.yesText, QStringLiteral("Cancel Run"));
        QCOMPARE(first.defaultButton, QMessageBox::Yes);
        QVERIFY2(first.text.startsWith(QStringLiteral("Alpha has a download, patch or repair in "
                                                      "the queue, so it cannot be ") +
                                       (uninstall ? "uninstalled" : "launched")),
                 qPrintable(first.text));
        QVERIFY(driver.dialogTiles.isEmpty());
        QCOMPARE(actions->contains(Installed), !goesOn);
        QCOMPARE(quits, goesOn && !uninstall ? 1 : 0);
        if (!goesOn)
            QCOMPARE(tree(), before);
    }

    // Repair offered for a missing client is a run like any other: it
    // waits in the queue behind the run that goes, with no dialog of its
    // own.
    void missingClientRepairWaitsItsTurn()
    {
        ScopedWorkDir work;
        Fixture fixture;
        TestHttpServer server;
        server.setStall(QStringLiteral("beta/patch.db"), 0);
        fixture.settings.nWebPort = server.port();
        GameActions* actions = fixture.window->gameActions();
        QVERIFY(actions->enqueue(fixture.tile(Available)->gameInfo(), DownloadMode::Patch));
        QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(QStringLiteral("beta/patch.db")), 1, 10000);
        QVERIFY(QFile::remove(QStringLiteral("U1/kel_client")));

        ActionDriver driver;
        driver.answer = ActionDriver::Yes;
        const int quits = QuitRequestsDuring([&] {
            trigger(fixture.tile(Installed), QStringLiteral("Play"), driver);
            QTRY_COMPARE_WITH_TIMEOUT(actions->queue(), (QStringList{Available, Installed}), 10000);
        });

        QCOMPARE(driver.questions.size(), 1);
        QCOMPARE(driver.questions.first().title, QStringLiteral("Client missing"));
        QVERIFY(driver.dialogTiles.isEmpty());
        QCOMPARE(quits, 0);
        QCOMPARE(actions->mode(Installed), DownloadMode::Repair);
        QCOMPARE(actions->status(Installed).phase, RunStatus::Phase::Queued);
        QCOMPARE(server.requestCount(QStringLiteral("alpha/patch.db")), 0);
        QVERIFY2(QFileInfo::exists(QStringLiteral("U1/alpha/scripts/main.lua")),
                 "a waiting repair has not touched the game yet");
        QVERIFY(fixture.window->downloadsPanel()->isVisible());
    }

    // A queue file at its bound (a megabyte, tens of thousands of lines) is
    // read off the GUI thread: from the moment the lists are in place until
    // the offer they lead to has filled the queue, the GUI thread works
    // less than 50 ms in all, so it never holds the window longer. Counted
    // in the thread's own processor time, which a busy machine does not
    // stretch (the gaps of a timer there grow with every other process).
    // The window is not shown: its first paint is no part of the offer.
    void largeQueueFileKeepsWindowAnswering()
    {
        ScopedWorkDir work;
        QByteArray text("kel-queue 1\ndownload paused U2\n");
        for (int i = 0; text.size() < GameActions::kQueueFileLimit - 40; ++i)
            text += "download queued gone-" + QByteArray::number(i) + '\n';
        TestDb::WriteLibrary(QStringLiteral("library.db"),
                             {{QStringLiteral("Alpha"), Installed, QStringLiteral("alpha"),
                               QVariant(), QByteArray()},
                              {QStringLiteral("Beta"), Available, QStringLiteral("beta"),
                               QVariant(), QByteArray()}});
        TestDb::WriteFile(QString::fromLatin1(GameActions::kQueueFileName), text);
        PortalSettings settings;
        settings.strWebUrl = "http://127.0.0.1";
        settings.nWebPort = ClosedPort();
        MainWindow window(&settings);

        auto threadMs = [] {
            timespec now{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
        };
        qint64 from = -1;
        qint64 worked = -1;
        // The last list is in place: what follows is the offer's part.
        connect(window.availableList(), &GameTileList::countChanged, &window,
                [&] { from = threadMs(); });
        connect(window.gameActions(), &GameActions::queueChanged, &window, [&] {
            if (worked < 0)
                worked = threadMs() - from;
        });
        window.populateGameList();
        QTRY_COMPARE_WITH_TIMEOUT(window.gameActions()->queue(), QStringList{Available}, 10000);
        QCOMPARE(window.gameActions()->status(Available).phase, RunStatus::Phase::Paused);
        QVERIFY(from >= 0);
        QVERIFY2(worked < 50,
                 qPrintable(QStringLiteral("the GUI thread worked %1 ms").arg(worked)));
    }

    // The panel lists the queue and drives it: move to front, pause,
    // resume and cancel the selected run, whose lines it shows.
    void panelDrivesQueue()
    {
        ScopedWorkDir work;
        Fixture fixture;
        TestHttpServer server;
        server.setStall(QStringLiteral("beta/patch.db"), 0);
        server.setStall(QStringLiteral("alpha/patch.db"), 0);
        fixture.settings.nWebPort = server.port();
        GameActions* actions = fixture.window->gameActions();
        QVERIFY(actions->enqueue(fixture.tile(Available)->gameInfo(), DownloadMode::Download));
        QVERIFY(actions->enqueue(fixture.tile(Installed)->gameInfo(), DownloadMode::Patch));
        fixture.window->showDownloads(Installed);
        DownloadsPanel* panel = fixture.window->downloadsPanel();
        auto* queue = panel->findChild<QListWidget*>(QStringLiteral("queueList"));
        auto* details = panel->findChild<QListWidget*>(QStringLiteral("detailsList"));
        auto click = [panel](const char* name) {
            auto* button = panel->findChild<QPushButton*>(QString::fromLatin1(name));
            QVERIFY(button && button->isEnabled());
            button->click();
        };
        auto rows = [queue] {
            QStringList texts;
            for (int row = 0; row < queue->count(); ++row)
                texts << queue->item(row)->text();
            return texts;
        };
        QCOMPARE(rows(), (QStringList{"Beta — Verifying", "Alpha — Queued"}));
        QCOMPARE(panel->selected(), Installed);

        click("frontButton");
        QCOMPARE(actions->queue(), (QStringList{Installed, Available}));
        QCOMPARE(panel->selected(), Installed);
        panel->select(Available);
        QTRY_COMPARE_WITH_TIMEOUT(details->count(), 3, 10000); // waits for its manifest
        // The lines are the player's: the game's title above them, files
        // by their path inside the game.
        QCOMPARE(panel->findChild<QLabel*>(QStringLiteral("titleLabel"))->text(),
                 QStringLiteral("Beta"));
        QCOMPARE(details->item(2)->text(), QStringLiteral("Fetching patch.db"));

        // Pause by the mouse: the button disables itself, and the focus
        // goes back to the queue, not on to Cancel, so Space resumes.
        auto* pause = panel->findChild<QPushButton*>(QStringLiteral("pauseButton"));
        QVERIFY(QTest::qWaitForWindowExposed(fixture.window.get()));
        QTest::mouseClick(pause, Qt::LeftButton);
        QCOMPARE(actions->status(Available).phase, RunStatus::Phase::Paused);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(queue));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QCOMPARE(actions->status(Available).phase, RunStatus::Phase::Queued);
        QCOMPARE(actions->queue(), (QStringList{Installed, Available}));
        click("pauseButton");
        QCOMPARE(actions->status(Available).phase, RunStatus::Phase::Paused);
        QCOMPARE(rows().first(), QStringLiteral("Alpha — Queued"));
        // Alpha starts once Beta's run has ended.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(QStringLiteral("alpha/patch.db")), 1, 10000);
        click("resumeButton");
        QCOMPARE(actions->status(Available).phase, RunStatus::Phase::Queued);
        // Cancel asks first (what it offers to keep is counted in the
        // controller's own test); its action is the default.
        ActionDriver driver;
        driver.answer = ActionDriver::Enter;
        click("cancelButton");
        QTRY_COMPARE(actions->queue(), QStringList{Installed});
        QCOMPARE(rows(), QStringList{"Alpha — Verifying"});
        QCOMPARE(driver.questions.size(), 1);
        QCOMPARE(driver.questions.first().title, QStringLiteral("Cancel Download"));
        QCOMPARE(driver.questions.first().defaultButton, QMessageBox::Yes);
        driver.answer = ActionDriver::Yes;

        // The same from the keyboard in the queue: Space pauses the
        // selected run and resumes it, Delete cancels it (asking first).
        QCOMPARE(panel->selected(), Installed);
        QTest::keyClick(queue, Qt::Key_Space);
        QCOMPARE(actions->status(Installed).phase, RunStatus::Phase::Paused);
        QTest::keyClick(queue, Qt::Key_Space);
        QVERIFY(actions->status(Installed).phase != RunStatus::Phase::Paused);
        QTest::keyClick(queue, Qt::Key_Delete);
        QTRY_COMPARE(actions->queue(), QStringList{});
        QCOMPARE(driver.questions.size(), 2);
    }

    // A run that fails says why, in words, on the tile and in the panel;
    // its panel lines end by saying it failed, not that it finished. A cut
    // state line has the whole text as its tip.
    void reasonOnTileAndPanel()
    {
        ScopedWorkDir work;
        Fixture fixture; // its downloads go to a server that publishes nothing
        GameActions* actions = fixture.window->gameActions();
        QVERIFY(actions->enqueue(fixture.tile(Available)->gameInfo(), DownloadMode::Download));
        fixture.window->showDownloads(Available);
        QTRY_COMPARE_WITH_TIMEOUT(actions->status(Available).phase, RunStatus::Phase::Failed,
                                  10000);

        GameEntry* tile = fixture.tile(Available);
        QCOMPARE(tile->stateText(), QStringLiteral("Failed: not found on the server"));
        auto* state = tile->findChild<ElidedLabel*>(QStringLiteral("labelState"));
        QVERIFY(state->toolTip().contains(actions->status(Available).detail));

        DownloadsPanel* panel = fixture.window->downloadsPanel();
        auto* queue = panel->findChild<QListWidget*>(QStringLiteral("queueList"));
        QCOMPARE(queue->item(0)->text(),
                 QStringLiteral("Beta — Failed: not found on the server – Retry"));
        const QStringList lines = actions->details(Available);
        QVERIFY2(lines.last().startsWith(QStringLiteral("Failed · ")), qPrintable(lines.last()));
        QVERIFY(lines.last().endsWith(QStringLiteral("not stored: not found on the server")));
        QVERIFY(lines.contains(QStringLiteral("Not stored: patch.db (not found on the server)")));
        for (const QString& line : lines) {
            QVERIFY2(!line.contains(QStringLiteral("finished")), qPrintable(line));
            QVERIFY2(!line.startsWith(QStringLiteral("Network Error")), qPrintable(line));
        }

        // Too narrow for the whole state: the tip holds it.
        tile->setFixedWidth(320);
        state->setFixedWidth(60);
        QTRY_VERIFY(state->isElided());
        QVERIFY(state->toolTip().startsWith(QStringLiteral("Failed: not found on the server")));
    }
};

QTEST_MAIN(TestGameActions)
#include "tst_gameactions.moc"
