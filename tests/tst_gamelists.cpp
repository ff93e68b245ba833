// The main window's two lists as a user meets them: filtering as one
// types, the counts in the group titles, the hints of an empty group, the
// tiles flowing into columns, and a library of thousands of games listed
// with the same installed answers as a small one.
#include "library/gametilelist.h"
#include "library/mainwindow.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "tiles/gameentry.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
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
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("GAME_LIBRARY"));
        db.setDatabaseName(QDir::current().absoluteFilePath(QStringLiteral("library.db")));
        window->show();
        rebuild();
    }

    void rebuild()
    {
        QSignalSpy built(window.get(), &MainWindow::gameListBuilt);
        window->populateGameList();
        QVERIFY(built.wait(20000));
        QVERIFY(!window->isBuilding());
    }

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
        QTest::newRow("nothing typed")
            << "" << QStringList{"G1", "G2"} << QStringList{"G3", "G4", "G5", "G6"};
        QTest::newRow("lower case") << "moon" << QStringList{"G1"} << QStringList{"G3", "G4"};
        QTest::newRow("upper case") << "MOON" << QStringList{"G1"} << QStringList{"G3", "G4"};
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
        QCOMPARE(fixture.title("groupBox"), QStringLiteral("Installed (%1)").arg(installed.size()));
        QCOMPARE(fixture.title("groupBox_2"),
                 QStringLiteral("Download (%1)").arg(available.size()));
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
        QCOMPARE(availableList->uuids(), (QStringList{"G3", "G4", "G5", "G6"}));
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
        QCOMPARE(fixture.title("groupBox"), QStringLiteral("Installed (2)"));
        QCOMPARE(fixture.title("groupBox_2"), QStringLiteral("Download (1)"));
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

        PortalSettings settings;
        MainWindow window(&settings);
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("GAME_LIBRARY"));
        db.setDatabaseName(QDir::current().absoluteFilePath(QStringLiteral("library.db")));
        window.show();
        QSignalSpy built(&window, &MainWindow::gameListBuilt);
        window.populateGameList();
        QVERIFY(built.wait(30000));

        QCOMPARE(window.installedList()->uuids(), installed);
        QCOMPARE(window.availableList()->uuids(), available);
        const int replaced = window.availableList()->rowOf(QStringLiteral("u00005"));
        QCOMPARE(window.availableList()->gameAt(replaced).title, QStringLiteral("Replaced"));
        QVERIFY(!QSqlDatabase::contains(QStringLiteral("GAME")));
        QVERIFY(QSqlDatabase::contains(QStringLiteral("GAME_LIBRARY")));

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
