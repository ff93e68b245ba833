// The main window's two lists as a user meets them: filtering as one
// types, the counts in the group titles, the hints of an empty group, the
// tiles flowing into columns, and a library of thousands of games listed
// with the same installed answers as a small one.
#include "actions/gameactions.h"
#include "base/platform.h"
#include "library/gametilelist.h"
#include "library/mainwindow.h"
#include "library/ui_mainwindow.h"
#include "support/httpserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/windowfixture.h"
#include "tiles/elidedlabel.h"
#include "tiles/gameentry.h"

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QTest>

#include <memory>

namespace {

struct Game
{
    QString uuid;
    QString title;
    bool installed;
};

// Writes library.db with these games (markers for the installed ones) and
// opens a shown window on it with its lists built.
class Fixture
{
public:
    explicit Fixture(const QList<Game>& games, bool withLibrary = true)
    {
        QList<TestDb::GameRow> rows;
        for (const Game& game : games) {
            rows.append({game.title, game.uuid, QStringLiteral("nick"), QVariant(),
                         QByteArray("about ") + game.title.toUtf8()});
            if (game.installed)
                TestDb::WriteMarker(game.uuid + QStringLiteral("/nick/game.kel"), {game.uuid});
        }
        if (withLibrary)
            TestDb::WriteLibrary(QStringLiteral("library.db"), rows);
        window = std::make_unique<MainWindow>(&settings);
        window->show();
        rebuild();
    }

    void rebuild() { QVERIFY(WindowFixture::Rebuild(*window)); }

    QLineEdit* filter() const
    {
        return window->findChild<QLineEdit*>(QStringLiteral("lineEdit_Filter"));
    }
    QString title(const char* box) const
    {
        return window->findChild<QGroupBox*>(QString::fromLatin1(box))->title();
    }
    // The hint a list shows in place of tiles, or "" when it shows none.
    static QString hint(GameTileList* list)
    {
        auto* label = list->findChild<QLabel*>(QStringLiteral("label_Hint"));
        return label && label->isVisible() ? label->text() : QString();
    }

    PortalSettings settings;
    std::unique_ptr<MainWindow> window;
};

// Games U00..U<n-1> titled "Game <i>", none installed.
QList<Game> manyGames(int n, int installed = 0)
{
    QList<Game> games;
    for (int i = 0; i < n; ++i)
        games.append({QStringLiteral("U%1").arg(i, 2, 10, QLatin1Char('0')),
                      QStringLiteral("Game %1").arg(i), i < installed});
    return games;
}

QString focusedUuid()
{
    auto* tile = qobject_cast<GameEntry*>(QApplication::focusWidget());
    return tile ? tile->gameInfo().uuid : QString();
}

} // namespace

Q_DECLARE_METATYPE(Game)

namespace {

const QList<Game> kFilterGames{
    {"G1", "Moon Base", true},  {"G2", "Star Fall", true}, {"G3", "moonlight", false},
    {"G4", "HONEYMOON", false}, {"G5", "Sun", false},      {"G6", "Ärger", false},
};

} // namespace

class TestGameLists : public QObject
{
    Q_OBJECT

private slots:
    // Typing filters both groups by any part of the title, letter case
    // ignored; the group titles count what is listed; a group the filter
    // empties says so; Escape brings every game back.
    void filter_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QStringList>("available");
        // Listed by title: Ärger, HONEYMOON, moonlight, Sun.
        QTest::newRow("nothing typed")
            << "" << QStringList{"G1", "G2"} << QStringList{"G6", "G4", "G3", "G5"};
        QTest::newRow("lower case") << "moon" << QStringList{"G1"} << QStringList{"G4", "G3"};
        QTest::newRow("upper case") << "MOON" << QStringList{"G1"} << QStringList{"G4", "G3"};
        QTest::newRow("across a blank") << "n b" << QStringList{"G1"} << QStringList{};
        QTest::newRow("a blank") << " " << QStringList{"G1", "G2"} << QStringList{};
        QTest::newRow("one letter") << "s" << QStringList{"G1", "G2"} << QStringList{"G5"};
        QTest::newRow("accented, other case") << "ÄR" << QStringList{} << QStringList{"G6"};
        QTest::newRow("no match") << "zzz" << QStringList{} << QStringList{};
        QTest::newRow("markup is text") << "<b>" << QStringList{} << QStringList{};
    }
    void filter()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, installed);
        QFETCH(QStringList, available);
        ScopedWorkDir work;
        Fixture fixture(kFilterGames);
        GameTileList* installedList = fixture.window->installedList();
        GameTileList* availableList = fixture.window->availableList();

        fixture.filter()->setFocus();
        QTest::keyClicks(fixture.filter(), query);
        QCOMPARE(installedList->uuids(), installed);
        QCOMPARE(availableList->uuids(), available);
        // While the filter hides games, the count says of how many.
        const auto counted = [](qsizetype shown, qsizetype all) {
            return shown == all ? QStringLiteral(" (%1)").arg(shown)
                                : QStringLiteral(" (%1 of %2)").arg(shown).arg(all);
        };
        QCOMPARE(fixture.title("groupBox"),
                 QStringLiteral("Installed") + counted(installed.size(), 2));
        QCOMPARE(fixture.title("groupBox_2"),
                 QStringLiteral("Download") + counted(available.size(), 4));
        // The tiles shown are those of the first listed games.
        for (GameTileList* list : {installedList, availableList}) {
            QStringList tiles;
            for (GameEntry* tile : list->tiles())
                tiles << tile->gameInfo().uuid;
            QCOMPARE(tiles.isEmpty(), list->count() == 0);
            QCOMPARE(tiles, list->uuids().mid(0, tiles.size()));
            QCOMPARE(Fixture::hint(list).isEmpty(), list->count() > 0);
            if (list->count() == 0)
                QVERIFY2(Fixture::hint(list).contains(QLatin1Char('"') + query + QLatin1Char('"')),
                         qPrintable(Fixture::hint(list)));
        }

        QTest::keyClick(fixture.filter(), Qt::Key_Escape);
        QVERIFY(fixture.filter()->text().isEmpty());
        QCOMPARE(installedList->uuids(), (QStringList{"G1", "G2"}));
        QCOMPARE(availableList->uuids(), (QStringList{"G6", "G4", "G3", "G5"}));
        QCOMPARE(fixture.title("groupBox"), QStringLiteral("Installed (2)"));
        QCOMPARE(fixture.title("groupBox_2"), QStringLiteral("Download (4)"));
        QVERIFY(Fixture::hint(installedList).isEmpty());
        QVERIFY(Fixture::hint(availableList).isEmpty());
    }

    // A filter typed before a rebuild still applies to the new lists.
    void filterKeptOverRebuild()
    {
        ScopedWorkDir work;
        Fixture fixture(kFilterGames);
        fixture.filter()->setText(QStringLiteral("moon"));
        TestDb::WriteMarker(QStringLiteral("G3/nick/game.kel"), {QStringLiteral("G3")});
        fixture.rebuild();
        QCOMPARE(fixture.window->installedList()->uuids(), (QStringList{"G1", "G3"}));
        QCOMPARE(fixture.window->availableList()->uuids(), QStringList{"G4"});
        QCOMPARE(fixture.title("groupBox"), QStringLiteral("Installed (2 of 3)"));
        QCOMPARE(fixture.title("groupBox_2"), QStringLiteral("Download (1 of 3)"));
    }

    // A group with no game says why, in words; a group with games does not.
    void emptyGroupHints_data()
    {
        QTest::addColumn<QList<Game>>("games");
        QTest::addColumn<bool>("withLibrary");
        QTest::addColumn<QString>("installedHint");
        QTest::addColumn<QString>("availableHint");
        const QString noneInstalled =
            QStringLiteral("No game is installed yet. The games you download are listed here.");
        QTest::newRow("nothing installed")
            << QList<Game>{{"A", "Alpha", false}} << true << noneInstalled << "";
        QTest::newRow("everything installed") << QList<Game>{{"A", "Alpha", true}} << true << ""
                                              << "Every game of the library is installed.";
        QTest::newRow("empty library")
            << QList<Game>{} << true << noneInstalled << "The game library lists no games.";
        QTest::newRow("no library at all")
            << QList<Game>{} << false << noneInstalled << "The game library lists no games.";
    }
    void emptyGroupHints()
    {
        QFETCH(QList<Game>, games);
        QFETCH(bool, withLibrary);
        QFETCH(QString, installedHint);
        QFETCH(QString, availableHint);
        ScopedWorkDir work;
        Fixture fixture(games, withLibrary);
        QCOMPARE(Fixture::hint(fixture.window->installedList()), installedHint);
        QCOMPARE(Fixture::hint(fixture.window->availableList()), availableHint);
        int installed = 0;
        for (const Game& game : games)
            installed += game.installed ? 1 : 0;
        QCOMPARE(fixture.title("groupBox"), QStringLiteral("Installed (%1)").arg(installed));
        QCOMPARE(fixture.title("groupBox_2"),
                 QStringLiteral("Download (%1)").arg(games.size() - installed));
    }

    // Titles sort as words do: letter case ignored, numbers by value,
    // accented letters among their own; equal titles keep the library's
    // order. The library's order is the other choice.
    void order_data()
    {
        QTest::addColumn<QStringList>("titles"); // of U0, U1, ... in the library
        QTest::addColumn<QStringList>("byTitle");
        QTest::newRow("letter case ignored")
            << QStringList{"beta", "Alpha", "GAMMA"} << QStringList{"U1", "U0", "U2"};
        QTest::newRow("numbers by value")
            << QStringList{"Game 10", "Game 9", "Game 1"} << QStringList{"U2", "U1", "U0"};
        QTest::newRow("accents among their letters")
            << QStringList{"Zeta", "\u00c9cran", "Eagle"} << QStringList{"U2", "U1", "U0"};
        QTest::newRow("equal titles in the library's order")
            << QStringList{"Same", "Other", "same"} << QStringList{"U1", "U0", "U2"};
    }
    void order()
    {
        QFETCH(QStringList, titles);
        QFETCH(QStringList, byTitle);
        ScopedWorkDir work;
        QList<Game> games;
        QStringList byLibrary;
        for (int i = 0; i < titles.size(); ++i) {
            games.append({QStringLiteral("U%1").arg(i), titles.at(i), false});
            byLibrary << QStringLiteral("U%1").arg(i);
        }
        {
            Fixture fixture(games);
            auto* order = fixture.window->findChild<QComboBox*>(QStringLiteral("comboBox_Order"));
            QCOMPARE(order->currentText(), QStringLiteral("Sort by title"));
            QCOMPARE(fixture.window->availableList()->uuids(), byTitle);
            order->setCurrentIndex(1);
            QCOMPARE(order->currentText(), QStringLiteral("Library order"));
            QCOMPARE(fixture.window->availableList()->uuids(), byLibrary);
        }
        // The choice holds at the next start, and so does the change back.
        {
            Fixture fixture(games);
            auto* order = fixture.window->findChild<QComboBox*>(QStringLiteral("comboBox_Order"));
            QCOMPARE(order->currentIndex(), 1);
            QCOMPARE(fixture.window->availableList()->uuids(), byLibrary);
            order->setCurrentIndex(0);
        }
        Fixture fixture(games);
        QCOMPARE(fixture.window->availableList()->uuids(), byTitle);
    }

    // The window opens at the size and place it was left at; the first
    // time at a size that shows a dozen tiles or more and fits a 1366 x 768
    // screen.
    void geometryRemembered()
    {
        ScopedWorkDir work;
        {
            Fixture fixture(manyGames(40, 2));
            // The test screen may be smaller: the size a 1366 x 768 screen
            // gets.
            QVERIFY(kDefaultWindowWidth <= 1366 && kDefaultWindowHeight <= 740);
            fixture.window->resize(kDefaultWindowWidth, kDefaultWindowHeight);
            auto wholeTiles = [&fixture] {
                int whole = 0;
                for (GameTileList* list :
                     {fixture.window->installedList(), fixture.window->availableList()}) {
                    for (GameEntry* tile : list->tiles())
                        whole += list->viewport()->rect().contains(tile->geometry()) ? 1 : 0;
                }
                return whole;
            };
            QTRY_VERIFY2(wholeTiles() >= 12, qPrintable(QString::number(wholeTiles())));
            fixture.window->resize(720, 500);
            fixture.window->close();
        }
        Fixture fixture(manyGames(3));
        QCOMPARE(fixture.window->size(), QSize(720, 500));
    }

    // A group with no game shrinks to its hint's line and leaves the room
    // to the other.
    void emptyGroupTakesOneLine()
    {
        ScopedWorkDir work;
        Fixture fixture(manyGames(30));
        GameTileList* installed = fixture.window->installedList();
        GameTileList* available = fixture.window->availableList();
        QTRY_VERIFY(installed->height() < 3 * installed->fontMetrics().lineSpacing());
        QVERIFY(!Fixture::hint(installed).isEmpty());
        QTRY_VERIFY(available->height() > fixture.window->height() / 2);

        // Once it lists a game, it takes its share again.
        TestDb::WriteMarker(QStringLiteral("U00/nick/game.kel"), {QStringLiteral("U00")});
        fixture.rebuild();
        QTRY_VERIFY(installed->height() > 68);
    }

    // Down, Enter or Return in the filter field reach the first game
    // listed, installed ones first; with no match the focus stays.
    void filterKeysReachFirstMatch_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("focused"); // "" : the filter keeps it
        QTest::newRow("down") << int(Qt::Key_Down) << ""
                              << "G1";
        QTest::newRow("enter, available games only") << int(Qt::Key_Enter) << "sun"
                                                     << "G5";
        QTest::newRow("return, a match in both") << int(Qt::Key_Return) << "moon"
                                                 << "G1";
        QTest::newRow("down, no match") << int(Qt::Key_Down) << "zzz"
                                        << "";
    }
    void filterKeysReachFirstMatch()
    {
        QFETCH(int, key);
        QFETCH(QString, typed);
        QFETCH(QString, focused);
        ScopedWorkDir work;
        Fixture fixture(kFilterGames);
        QLineEdit* filter = fixture.filter();
        fixture.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(fixture.window.get()));
        filter->setFocus();
        QTest::keyClicks(filter, typed);
        QTest::keyClick(filter, Qt::Key(key));
        if (focused.isEmpty())
            QCOMPARE(QApplication::focusWidget(), filter);
        else
            QCOMPARE(focusedUuid(), focused);
    }

    // Home, End, Page Down and Page Up walk a list too long for the view:
    // each reaches a tile that exists, is in view and has the focus.
    void pageKeys()
    {
        ScopedWorkDir work;
        Fixture fixture(manyGames(90));
        GameTileList* list = fixture.window->availableList();
        fixture.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(fixture.window.get()));
        QVERIFY(list->focusRow(0));
        auto press = [&](Qt::Key key) {
            QTest::keyClick(QApplication::focusWidget(), key);
            const int row = list->focusedRow();
            GameEntry* tile = qobject_cast<GameEntry*>(QApplication::focusWidget());
            return tile && list->viewport()->rect().contains(tile->geometry()) ? row : -2;
        };
        QCOMPARE(press(Qt::Key_End), 89);
        QCOMPARE(press(Qt::Key_Home), 0);
        const int page = press(Qt::Key_PageDown);
        QVERIFY2(page > 0, qPrintable(QString::number(page)));
        QCOMPARE(press(Qt::Key_PageDown), 2 * page);
        QCOMPARE(press(Qt::Key_PageUp), page);
        QCOMPARE(press(Qt::Key_PageUp), 0);
        // At the top a page up stays; at the bottom a page down stays.
        QCOMPARE(press(Qt::Key_PageUp), 0);
        int row = 0;
        for (int presses = 0; presses < 90 && row != 89; ++presses)
            row = press(Qt::Key_PageDown);
        QCOMPARE(row, 89);
        QCOMPARE(press(Qt::Key_PageDown), 89);
    }

    // The game whose tile had the focus keeps it over a rebuild, in its
    // list or in the other one when it moved there.
    void focusKeptOverRebuild()
    {
        ScopedWorkDir work;
        Fixture fixture(kFilterGames);
        fixture.window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(fixture.window.get()));
        GameTileList* available = fixture.window->availableList();
        QVERIFY(available->focusRow(available->rowOf(QStringLiteral("G3"))));
        QCOMPARE(focusedUuid(), QStringLiteral("G3"));
        fixture.rebuild();
        QCOMPARE(focusedUuid(), QStringLiteral("G3"));
        TestDb::WriteMarker(QStringLiteral("G3/nick/game.kel"), {QStringLiteral("G3")});
        fixture.rebuild();
        QCOMPARE(focusedUuid(), QStringLiteral("G3"));
        QVERIFY(fixture.window->installedList()->focusedRow() >= 0);
    }

    // A run that ends moves its game's tile alone, between the groups when
    // the game's installed state changed: no rebuild, every other tile the
    // same widget as before, the filter, the scroll position and the focus
    // as the player left them (the focus following the moved game).
    void finishedRunMovesOnlyItsTile_data()
    {
        QTest::addColumn<QString>("focused");
        QTest::addColumn<bool>("served"); // the game's file is there: the run succeeds
        QTest::newRow("installed, focus on another tile") << "U11" << true;
        QTest::newRow("installed, focus on its tile") << "U13" << true;
        QTest::newRow("failed: stays") << "U13" << false;
    }
    void finishedRunMovesOnlyItsTile()
    {
        QFETCH(QString, focused);
        QFETCH(bool, served);
        ScopedWorkDir work;
        const QString moved = QStringLiteral("U13");
        // The game's files: data.pak and its marker, which goes in last.
        const QByteArray content("the game's data");
        TestDb::WriteMarker(QStringLiteral("srv/nick/game.kel"), {moved});
        const QByteArray marker = TestDb::ReadFile(QStringLiteral("srv/nick/game.kel"));
        TestDb::WriteManifest(
            QStringLiteral("srv/nick/patch.db"),
            {{"data.pak", TestDb::Md5(content), content.size(), int(CurrentPlatform())},
             {"game.kel", TestDb::Md5(marker), marker.size(), int(CurrentPlatform())}});
        if (served)
            TestDb::WriteFile(QStringLiteral("srv/nick/data.pak"), content);
        TestHttpServer server;
        server.serveFolder(work.filePath(QStringLiteral("srv")));

        Fixture fixture(manyGames(30, 5));
        fixture.settings.strWebUrl = "http://127.0.0.1";
        fixture.settings.nWebPort = server.port();
        MainWindow& window = *fixture.window;
        window.resize(400, 600);
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        GameTileList* installed = window.installedList();
        GameTileList* available = window.availableList();
        QTest::keyClicks(fixture.filter(), QStringLiteral("1"));
        QCOMPARE(installed->uuids(), QStringList{"U01"});
        const QStringList before = available->uuids();
        QCOMPARE(before, (QStringList{"U10", "U11", "U12", "U13", "U14", "U15", "U16", "U17", "U18",
                                      "U19", "U21"}));
        QTRY_VERIFY(available->verticalScrollBar()->maximum() > 100);
        available->verticalScrollBar()->setValue(74); // one row down
        QVERIFY(available->focusRow(available->rowOf(focused)));
        const int scrolled = available->verticalScrollBar()->value();
        QVERIFY(scrolled > 0);
        QList<QPointer<GameEntry>> others;
        QPointer<GameEntry> own;
        for (GameTileList* list : {installed, available}) {
            for (GameEntry* tile : list->tiles())
                (tile->gameInfo().uuid == moved ? own : others.emplace_back()) = tile;
        }
        QVERIFY(own);
        QVERIFY(others.size() >= 3);

        QSignalSpy built(&window, &MainWindow::gameListBuilt);
        QSignalSpy updated(&window, &MainWindow::gameUpdated);
        GameActions* actions = window.gameActions();
        QVERIFY(actions->enqueue(own->gameInfo(), DownloadMode::Download));
        QVERIFY(updated.wait(20000));
        QCOMPARE(updated.first().first().toString(), moved);
        QVERIFY(!window.isBuilding());
        QCOMPARE(built.size(), 0);

        QCOMPARE(fixture.filter()->text(), QStringLiteral("1"));
        QCOMPARE(available->verticalScrollBar()->value(), scrolled);
        for (const QPointer<GameEntry>& tile : std::as_const(others)) {
            QVERIFY2(tile, "a tile of another game was made anew");
            QVERIFY(installed->tiles().contains(tile) || available->tiles().contains(tile));
        }
        if (!served) {
            QCOMPARE(available->uuids(), before);
            QCOMPARE(installed->uuids(), QStringList{"U01"});
            QVERIFY2(own, "the tile of a game that stays is kept");
            QCOMPARE(own->mainAction(), TileAction::Retry);
            QCOMPARE(focusedUuid(), focused);
            QCOMPARE(QApplication::focusWidget(), own.data());
            return;
        }
        QStringList after = before;
        after.removeOne(moved);
        QCOMPARE(available->uuids(), after);
        QCOMPARE(installed->uuids(), (QStringList{"U01", moved}));
        QVERIFY(!own);
        GameEntry* tile = installed->tileAt(installed->rowOf(moved));
        QVERIFY(tile && tile->gameInfo().installed);
        QCOMPARE(tile->mainAction(), TileAction::Play);
        QCOMPARE(focusedUuid(), focused);
        if (focused != moved)
            QVERIFY(others.contains(
                QPointer<GameEntry>(qobject_cast<GameEntry*>(QApplication::focusWidget()))));
        // Taken in where the order lists it among the others.
        QTest::keyClick(fixture.filter(), Qt::Key_Escape);
        QCOMPARE(installed->uuids(), (QStringList{"U00", "U01", "U02", "U03", "U04", moved}));
        QCOMPARE(fixture.title("groupBox"), QStringLiteral("Installed (6)"));
        QCOMPARE(fixture.title("groupBox_2"), QStringLiteral("Download (24)"));
    }

    // A tile that stays after its run says what is on disk, as a new tile
    // would: once an update that was cut off has finished, the installed
    // game's tile no longer says the update is incomplete.
    void finishedUpdateClearsIncomplete()
    {
        ScopedWorkDir work;
        const QString game = QStringLiteral("U00");
        const QByteArray content("the game's data");
        TestDb::WriteMarker(QStringLiteral("srv/nick/game.kel"), {game});
        const QByteArray marker = TestDb::ReadFile(QStringLiteral("srv/nick/game.kel"));
        TestDb::WriteManifest(
            QStringLiteral("srv/nick/patch.db"),
            {{"data.pak", TestDb::Md5(content), content.size(), int(CurrentPlatform())},
             {"game.kel", TestDb::Md5(marker), marker.size(), int(CurrentPlatform())}});
        TestDb::WriteFile(QStringLiteral("srv/nick/data.pak"), content);
        TestHttpServer server;
        server.serveFolder(work.filePath(QStringLiteral("srv")));
        TestDb::WriteFile(game + QStringLiteral("/kel_run.incomplete"), "");

        Fixture fixture(manyGames(3, 1));
        fixture.settings.strWebUrl = "http://127.0.0.1";
        fixture.settings.nWebPort = server.port();
        GameTileList* installed = fixture.window->installedList();
        QPointer<GameEntry> tile = installed->tileAt(installed->rowOf(game));
        QVERIFY(tile);
        QCOMPARE(tile->stateText(), QStringLiteral("Installed \u00b7 update incomplete"));

        QSignalSpy updated(fixture.window.get(), &MainWindow::gameUpdated);
        QVERIFY(fixture.window->gameActions()->enqueue(tile->gameInfo(), DownloadMode::Patch));
        QVERIFY(updated.wait(20000));
        QVERIFY(!QFileInfo::exists(game + QStringLiteral("/kel_run.incomplete")));
        QVERIFY(tile);
        QCOMPARE(tile->stateText(), QStringLiteral("Installed"));
        QCOMPARE(tile->mainAction(), TileAction::Play);
    }

    // A wider window flows the tiles into columns instead of stretching
    // them into bars; a narrow one keeps one column of tiles 310 wide.
    void columns_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("columns");
        QTest::newRow("default width") << 400 << 1;
        QTest::newRow("two tiles wide") << 700 << 2;
        QTest::newRow("three tiles wide") << 1040 << 3;
    }
    void columns()
    {
        QFETCH(int, width);
        QFETCH(int, columns);
        ScopedWorkDir work;
        QList<Game> games;
        for (int i = 0; i < 6; ++i)
            games.append({QStringLiteral("U%1").arg(i), QStringLiteral("Game %1").arg(i), false});
        Fixture fixture(games);
        fixture.window->resize(width, 600);
        GameTileList* list = fixture.window->availableList();
        QTRY_COMPARE(list->width() > width - 60, true);
        const QList<GameEntry*> tiles = list->tiles();
        QVERIFY(tiles.size() >= columns);
        int inFirstRow = 0;
        for (GameEntry* tile : tiles) {
            QCOMPARE(tile->height(), 68);
            QVERIFY(tile->width() >= 310);
            QVERIFY(tile->geometry().right() < list->viewport()->width());
            if (tile->y() == tiles.first()->y())
                ++inFirstRow;
        }
        QCOMPARE(inFirstRow, columns);
        if (columns > 1)
            QVERIFY(tiles.at(1)->x() > tiles.at(0)->geometry().right());
    }

    // Tab goes from the filter to the order, into the installed games (one
    // stop: the arrows walk the tiles), the games to download, then the
    // downloads panel; Shift+Tab walks back.
    void tabOrder()
    {
        ScopedWorkDir work;
        Fixture fixture(kFilterGames);
        fixture.window->showDownloads();
        QVERIFY(QTest::qWaitForWindowActive(fixture.window.get()));
        fixture.filter()->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(fixture.filter()));
        const auto tab = [](Qt::Key key = Qt::Key_Tab) {
            QTest::keyClick(QApplication::focusWidget(), key);
            return QApplication::focusWidget();
        };
        QCOMPARE(tab()->objectName(), QStringLiteral("comboBox_Order"));
        tab();
        QCOMPARE(focusedUuid(), QStringLiteral("G1"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
        QCOMPARE(focusedUuid(), QStringLiteral("G2"));
        tab();
        QCOMPARE(focusedUuid(), QStringLiteral("G6"));
        QCOMPARE(tab()->objectName(), QStringLiteral("queueList"));
        // Back: the available games, the installed one last focused.
        tab(Qt::Key_Backtab);
        QCOMPARE(focusedUuid(), QStringLiteral("G6"));
        tab(Qt::Key_Backtab);
        QCOMPARE(focusedUuid(), QStringLiteral("G2"));
        QCOMPARE(tab(Qt::Key_Backtab)->objectName(), QStringLiteral("comboBox_Order"));
    }

    // A larger desktop font makes taller tiles, every row of them, so the
    // title and the state line with its button fit whole.
    void tilesGrowWithTheFont()
    {
        ScopedWorkDir work;
        Fixture fixture(manyGames(6));
        fixture.window->resize(700, 600);
        QFont large = fixture.window->font();
        large.setPointSize(large.pointSize() * 2);
        fixture.window->setFont(large);
        GameTileList* list = fixture.window->availableList();
        QTRY_VERIFY(!list->tiles().isEmpty() && list->tiles().first()->height() > 68);
        const QList<GameEntry*> tiles = list->tiles();
        for (GameEntry* tile : tiles) {
            QCOMPARE(tile->height(), tiles.first()->height());
            // Wide enough for the state and its button: nothing is cut.
            QTRY_VERIFY(!tile->findChild<ElidedLabel*>(QStringLiteral("labelState"))->isElided());
            auto* frame = tile->findChild<QFrame*>(QStringLiteral("frame"));
            for (const char* name : {"labelTitle", "labelState", "pushButton_Action"}) {
                auto* part = tile->findChild<QWidget*>(QString::fromLatin1(name));
                if (part->isVisible())
                    QVERIFY2(part->height() >= part->minimumSizeHint().height() &&
                                 part->geometry().bottom() <= frame->contentsRect().bottom(),
                             name);
            }
        }
        // Rows do not overlap.
        for (qsizetype i = 1; i < tiles.size(); ++i)
            if (tiles.at(i)->y() != tiles.at(i - 1)->y())
                QVERIFY(tiles.at(i)->y() > tiles.at(i - 1)->geometry().bottom());
    }

    // A few thousand games: every case of the installed test still gives
    // its answer, the lists hold every usable game in uuid order, and only
    // the tiles in view exist. Scrolling to any game gives its tile.
    void installedAtScale()
    {
        ScopedWorkDir work;
        const int games = 3000;
        QList<TestDb::GameRow> rows;
        QStringList installed;
        QStringList available;
        for (int i = 0; i < games; ++i) {
            const QString uuid = QStringLiteral("u%1").arg(i, 5, 10, QLatin1Char('0'));
            const QString marker = uuid + QStringLiteral("/nick/game.kel");
            rows.append({QStringLiteral("Game %1").arg(i), uuid, QStringLiteral("nick"), QVariant(),
                         QByteArray("about")});
            switch (i % 6) {
            case 0: // the marker names the game
                TestDb::WriteMarker(marker, {uuid});
                installed << uuid;
                break;
            case 1: // in other letter case
                TestDb::WriteMarker(marker, {uuid.toUpper()});
                installed << uuid;
                break;
            case 2: // a folder without a marker
                QVERIFY(QDir().mkpath(uuid + QStringLiteral("/nick")));
                available << uuid;
                break;
            case 3: // a marker with no row
                TestDb::WriteMarker(marker, {});
                available << uuid;
                break;
            case 4: // a marker naming another game
                TestDb::WriteMarker(marker, {QStringLiteral("someone else")});
                available << uuid;
                break;
            default: // nothing on disk
                available << uuid;
            }
        }
        // Rows that must not be listed, and a later row that replaces an
        // earlier one of the same uuid.
        rows.append({QStringLiteral("Escape"), QStringLiteral(".."), QStringLiteral("nick"),
                     QVariant(), QByteArray()});
        rows.append({QStringLiteral("No nickname"), QStringLiteral("u99999"), QString(), QVariant(),
                     QByteArray()});
        rows.append({QStringLiteral("Replaced"), QStringLiteral("u00005"), QStringLiteral("nick"),
                     QVariant(), QByteArray()});
        TestDb::WriteLibrary(QStringLiteral("library.db"), rows);

        WindowFixture fixture;
        QVERIFY(fixture.open());
        MainWindow& window = *fixture;

        // By title, numbers by their value: uuid order, but for the row
        // whose title "Replaced" sorts after every "Game".
        available.removeOne(QStringLiteral("u00005"));
        available.append(QStringLiteral("u00005"));
        QCOMPARE(window.installedList()->uuids(), installed);
        QCOMPARE(window.availableList()->uuids(), available);
        const int replaced = window.availableList()->rowOf(QStringLiteral("u00005"));
        QCOMPARE(window.availableList()->gameAt(replaced).title, QStringLiteral("Replaced"));
        // The build read the library and 3000 markers through handles of
        // its own, and closed every one of them.
        QCOMPARE(QSqlDatabase::connectionNames(), QStringList());

        const qsizetype tiles = window.findChildren<GameEntry*>().size();
        QVERIFY2(tiles > 0 && tiles < 40, qPrintable(QString::number(tiles)));
        const int row = window.availableList()->count() - 3;
        GameEntry* far = window.availableList()->tileAt(row);
        QVERIFY(far);
        QCOMPARE(far->gameInfo().uuid, available.at(row));
        QVERIFY(far->isVisible());
        QVERIFY(window.availableList()->viewport()->rect().contains(far->geometry()));
        QVERIFY(window.findChildren<GameEntry*>().size() < 40);
    }
};

QTEST_MAIN(TestGameLists)
#include "tst_gamelists.moc"
