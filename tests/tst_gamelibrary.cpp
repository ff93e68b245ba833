/*
 * Writes library databases and game folders, then checks which games GameLibrary lists, in what
 * order, and which it counts as installed. A test creates its ScopedWorkDir before it writes,
 * because the paths used are relative. Rows go into library.db through TestDb, a Disk is laid out
 * next to it by lay(), and describe() turns the list that BuildGameList() returns into strings
 * that can be compared whole. Damaged, missing or hostile input must shorten the list and never
 * break the build, and the readers must leave no database connection open.
 */
#include "actions/removefolder.h"
#include "library/gamelibrary.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using TestDb::GameRow;

namespace {

// What lies in the working directory besides library.db.
struct Disk
{
    // Folders made without a marker in them. The rows below fill this struct by position, so a new
    // field belongs at the end, with a default.
    QStringList folders;
    // Each value in the list becomes one row of the marker's settings table, in order; an empty
    // list leaves the table without rows.
    QMap<QString, QVariantList> markers;    // path -> settings.uuid rows
    QMap<QString, QByteArray> files;        // path -> raw bytes
    QMap<QString, QStringList> sql;         // path -> statements of a new database
    // The default lets a row stop after the first four fields.
    QMap<QString, QStringList> logged = {}; // the same, still in a write-ahead log
    QStringList pipes = {};                 // named pipes (not on Windows)
};

// The arguments are variants and not strings so that a test can pass QVariant() for an SQL NULL.
// Icon and description start out empty; fields() replaces them.
GameRow row(const QVariant& uuid, const QVariant& nickname, const QVariant& title = "")
{
    GameRow r;
    r.title = title;
    r.uuid = uuid;
    r.nickname = nickname;
    r.icon = QByteArray();
    r.description = QByteArray();
    return r;
}

// Returns nothing because QVERIFY and QSKIP leave the enclosing function with a plain return. They
// leave lay() only: the calling test carries on, though the result is already recorded.
void lay(const Disk& disk)
{
    for (const QString& folder : disk.folders)
        QVERIFY(QDir().mkpath(folder));
    for (auto it = disk.markers.begin(); it != disk.markers.end(); ++it)
        TestDb::WriteMarker(it.key(), it.value());
    for (auto it = disk.files.begin(); it != disk.files.end(); ++it)
        TestDb::WriteFile(it.key(), it.value());
    for (auto it = disk.sql.begin(); it != disk.sql.end(); ++it)
        TestDb::WriteSql(it.key(), it.value());
    for (auto it = disk.logged.begin(); it != disk.logged.end(); ++it)
        TestDb::WriteLogged(it.key(), it.value());
    for (const QString& pipe : disk.pipes) {
#ifdef Q_OS_UNIX
        // mkfifo does not create parent folders, so the path down to the pipe is made first.
        QVERIFY(QDir().mkpath(QFileInfo(pipe).path()));
        QVERIFY(::mkfifo(QFile::encodeName(pipe).constData(), 0600) == 0);
#else
        QSKIP("no named pipes here");
#endif
    }
}

// No reader may leave a connection behind.
bool NoConnectionLeft()
{
    // The list covers the whole process, so it also counts connections opened by the TestDb
    // writers. They must have closed theirs before this is asked.
    return QSqlDatabase::connectionNames().isEmpty();
}

// "uuid|nickname|title|I" for installed, "...|A" for available.
QStringList describe(const QList<GameInfo>& games)
{
    // Keeps the order of the games, so comparing the lines checks the sorting as well. Icon and
    // description are left out; fields() covers them.
    QStringList lines;
    for (const GameInfo& g : games)
        lines << QStringList{g.uuid, g.nickname, g.title, g.installed ? "I" : "A"}.join('|');
    return lines;
}

// For truncatedLibrary(), where only the identity of the surviving games matters.
QStringList uuids(const QList<GameInfo>& games)
{
    QStringList list;
    for (const GameInfo& g : games)
        list << g.uuid;
    return list;
}

} // namespace

// Makes both types usable as test columns. These stand outside the unnamed namespace because the
// macro must be used at global scope.
Q_DECLARE_METATYPE(QList<GameRow>)
Q_DECLARE_METATYPE(Disk)

class TestGameLibrary : public QObject
{
    Q_OBJECT

private slots:
    void build_data()
    {
        QTest::addColumn<QList<GameRow>>("rows");
        QTest::addColumn<Disk>("disk");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("empty library") << QList<GameRow>{} << Disk{} << QStringList{};
        // The later U1 row replaces the earlier one as a whole, nickname and title included, so
        // "first" and "First" are both gone.
        QTest::newRow("duplicate uuid, last row wins")
            << QList<GameRow>{row("U1", "first", "First"), row("U2", "n", "Other"),
                              row("U1", "second", "Second")}
            << Disk{} << QStringList{"U1|second|Second|A", "U2|n|Other|A"};
        // The rule that the last row wins comes before the check of the names: the earlier,
        // acceptable row is not brought back, and the game is missing from the list.
        QTest::newRow("duplicate uuid, last row unsafe")
            << QList<GameRow>{row("U1", "n", "First"), row("U1", "..", "Second")} << Disk{}
            << QStringList{};
        // Rows named ok1 to ok7 have an acceptable uuid, so their nickname alone must be what
        // rules them out. In the others the nickname "n" is fine and the uuid is at fault. Both
        // kinds of slash and drive letters count on every platform.
        QTest::newRow("unsafe rows skipped")
            << QList<GameRow>{row("", "n"),         row("..", "n"),         row(".", "n"),
                              row("/abs", "n"),     row("\\abs", "n"),      row("C:game", "n"),
                              row("c:\\game", "n"), row("a/../b", "n"),     row("a\\..", "n"),
                              row("ok1", ""),       row("ok2", ".."),       row("ok3", "../x"),
                              row("ok4", "/x"),     row("ok5", "D:x"),      row("ok6", "x/.."),
                              row(QVariant(), "n"), row("ok7", QVariant()), row("good", "n")}
            << Disk{} << QStringList{"good|n||A"};
        // Each is one plain folder name: a uuid "nest/alpha" would live in
        // the folder of the game "nest".
        QTest::newRow("uuid or nickname not one plain folder name")
            << QList<GameRow>{row("nest", "n", "Nest"),
                              row("nest/alpha", "n", "Inside"),
                              row("nest\\beta", "n"),
                              row("nest/", "n"),
                              row("ok1", "a/b"),
                              row("ok2", "x\\y"),
                              row("tab\there", "n"),
                              row("ok3", "line\nbreak"),
                              row(QString::fromUtf16(u"nul\0x", 5), "n")}
            << Disk{{}, {{"nest/n/game.kel", {"nest"}}}, {}, {}} << QStringList{"nest|n|Nest|I"};
        // Uuids sort by character code: digits, upper case, underscore, lower case. "10" precedes
        // "9" because the first characters decide, not the numbers. The titles give the order of
        // insertion, which must not show through.
        QTest::newRow("ascending uuid, upper case first")
            << QList<GameRow>{row("b", "n", "1"), row("B", "n", "2"), row("a", "n", "3"),
                              row("A", "n", "4"), row("9", "n", "5"), row("10", "n", "6"),
                              row("_", "n", "7")}
            << Disk{} << QStringList{"10|n|6|A", "9|n|5|A", "A|n|4|A", "B|n|2|A",
                                     "_|n|7|A",  "a|n|3|A", "b|n|1|A"};

        // The installed test, one game per row.
        const QList<GameRow> one{row("Game1", "nick", "T")};
        QTest::newRow("no folder") << one << Disk{} << QStringList{"Game1|nick|T|A"};
        // The folder is there but has no game.kel, and a folder alone does not count as installed.
        QTest::newRow("folder without marker")
            << one << Disk{{"Game1/nick"}, {}, {}, {}} << QStringList{"Game1|nick|T|A"};
        // The basic installed case: game.kel lies in uuid/nickname, and its settings row repeats
        // the uuid.
        QTest::newRow("marker names the game")
            << one << Disk{{}, {{"Game1/nick/game.kel", {"Game1"}}}, {}, {}}
            << QStringList{"Game1|nick|T|I"};
        // The uuid in the marker is compared without regard to case, so "gAME1" stands for
        // "Game1". The listed uuid keeps the spelling of the library.
        QTest::newRow("marker in other letter case")
            << one << Disk{{}, {{"Game1/nick/game.kel", {"gAME1"}}}, {}, {}}
            << QStringList{"Game1|nick|T|I"};
        QTest::newRow("empty settings") << one << Disk{{}, {{"Game1/nick/game.kel", {}}}, {}, {}}
                                        << QStringList{"Game1|nick|T|A"};
        QTest::newRow("marker names another uuid")
            << one << Disk{{}, {{"Game1/nick/game.kel", {"Game2"}}}, {}, {}}
            << QStringList{"Game1|nick|T|A"};
        // The matching uuid sits in the second row and is not looked at.
        QTest::newRow("only the first settings row counts")
            << one << Disk{{}, {{"Game1/nick/game.kel", {"Game2", "Game1"}}}, {}, {}}
            << QStringList{"Game1|nick|T|A"};
        QTest::newRow("NULL uuid in settings")
            << one << Disk{{}, {{"Game1/nick/game.kel", {QVariant()}}}, {}, {}}
            << QStringList{"Game1|nick|T|A"};
        QTest::newRow("marker not SQLite")
            << one << Disk{{}, {}, {{"Game1/nick/game.kel", "<html>not a database</html>"}}, {}}
            << QStringList{"Game1|nick|T|A"};
        QTest::newRow("marker without settings table")
            << one << Disk{{}, {}, {}, {{"Game1/nick/game.kel", {"CREATE TABLE other(uuid TEXT)"}}}}
            << QStringList{"Game1|nick|T|A"};
        // mkpath makes a folder with the marker's name, so a check for mere existence would be
        // misled.
        QTest::newRow("marker is a folder")
            << one << Disk{{"Game1/nick/game.kel"}, {}, {}, {}} << QStringList{"Game1|nick|T|A"};
        // The marker is valid but one level too high; the nickname folder below it is empty.
        QTest::newRow("marker in the uuid folder")
            << one << Disk{{"Game1/nick"}, {{"Game1/game.kel", {"Game1"}}}, {}, {}}
            << QStringList{"Game1|nick|T|A"};
        // A marker is read as a whole file in memory; these are the ones
        // that must be read from disk to give the file's answer.
        const QStringList settings{"CREATE TABLE settings (uuid TEXT)",
                                   "INSERT INTO settings VALUES ('Game1')"};
        // The row has not yet reached the main database file. Reading that file alone would find
        // no settings and report the game as available.
        QTest::newRow("marker's row still in its write-ahead log")
            << one << Disk{{}, {}, {}, {}, {{"Game1/nick/game.kel", settings}}}
            << QStringList{"Game1|nick|T|I"};
        // The zeroblob adds 3000000 bytes, which pushes the marker past a megabyte while its
        // settings row stays the same.
        QTest::newRow("marker larger than a megabyte")
            << one
            << Disk{{},
                    {},
                    {},
                    {{"Game1/nick/game.kel",
                      settings + QStringList{"CREATE TABLE padding (data BLOB)",
                                             "INSERT INTO padding VALUES (zeroblob(3000000))"}}},
                    {}}
            << QStringList{"Game1|nick|T|I"};
        // Nobody writes to it: opening it to read would wait for ever.
        QTest::newRow("marker is a named pipe")
            << one << Disk{{}, {}, {}, {}, {}, {"Game1/nick/game.kel"}}
            << QStringList{"Game1|nick|T|A"};
        // A shared nickname does not mix up two games, because the folder begins with the uuid:
        // the marker in G1/shared says nothing about G2/shared.
        QTest::newRow("same nickname, other uuid")
            << QList<GameRow>{row("G1", "shared", "One"), row("G2", "shared", "Two")}
            << Disk{{"G2/shared"}, {{"G1/shared/game.kel", {"G1"}}}, {}, {}}
            << QStringList{"G1|shared|One|I", "G2|shared|Two|A"};
    }
    // Lays out one row's library and disk, then builds the list twice to show that reading changes
    // nothing.
    void build()
    {
        QFETCH(QList<GameRow>, rows);
        QFETCH(Disk, disk);
        QFETCH(QStringList, expected);

        ScopedWorkDir work;
        TestDb::WriteLibrary(QStringLiteral("library.db"), rows);
        lay(disk);

        const QStringList first = describe(GameLibrary::BuildGameList());
        QCOMPARE(first, expected);
        // Runs for each row, so it also covers readers that gave up on a broken marker.
        QVERIFY(NoConnectionLeft());

        // A second build sees the same and leaves nothing behind either.
        QCOMPARE(describe(GameLibrary::BuildGameList()), expected);
        QVERIFY(NoConnectionLeft());
    }

    // Uninstalling a game whose uuid reaches into another game's folder is
    // refused and removes nothing; the other game stays installed, saves
    // and all.
    void uninstallNeverReachesAnotherGame()
    {
        ScopedWorkDir work;
        // The folder of the second game would lie inside that of the first, so removing one could
        // touch the other.
        TestDb::WriteLibrary(QStringLiteral("library.db"),
                             {row("nest", "n", "Nest"), row("nest/alpha", "n", "Inside")});
        // Both games get a matching marker, so what lies on disk gives no reason to reject either.
        TestDb::WriteMarker(QStringLiteral("nest/n/game.kel"), {"nest"});
        TestDb::WriteMarker(QStringLiteral("nest/alpha/n/game.kel"), {"nest/alpha"});
        TestDb::WriteFile(QStringLiteral("nest/n/saves/slot1"), "mine");
        // ReadGames() still returns the row with the slash in its uuid, while BuildGameList()
        // drops it, as the last check shows. That makes it the way to obtain such a record and
        // hand it to the removal.
        const QMap<QString, GameInfo> rows = GameLibrary::ReadGames(QStringLiteral("library.db"));
        QVERIFY(rows.contains(QStringLiteral("nest/alpha")));
        QVERIFY(!RemoveGameRoot(rows.value(QStringLiteral("nest/alpha"))));
        // The save of the neighbouring game must survive, and so must the refused game's own
        // marker: a refusal removes nothing at all, not even a part.
        QCOMPARE(TestDb::ReadFile(QStringLiteral("nest/n/saves/slot1")), QByteArray("mine"));
        QVERIFY(QFileInfo::exists(QStringLiteral("nest/alpha/n/game.kel")));
        QCOMPARE(describe(GameLibrary::BuildGameList()), QStringList{"nest|n|Nest|I"});
    }

    // Every column as the tile receives it; description passes through the
    // 8-bit conversion and ends at a NUL byte.
    void fields_data()
    {
        QTest::addColumn<QVariant>("title");
        QTest::addColumn<QVariant>("icon");
        QTest::addColumn<QVariant>("description");
        QTest::addColumn<QString>("expectedTitle");
        QTest::addColumn<QByteArray>("expectedIcon");
        QTest::addColumn<QString>("expectedDescription");

        // The 12 bytes are 8 of PNG signature and 4 of "rest". They must arrive unchanged,
        // including the line ends inside them.
        const QByteArray icon("\x89PNG\r\n\x1a\nrest", 12);
        QTest::newRow("plain") << QVariant("Title") << QVariant(icon)
                               << QVariant(QByteArray("line 1\n  line 2")) << "Title" << icon
                               << "line 1\n  line 2";
        // NULL columns become empty values, and the game is still listed.
        QTest::newRow("NULLs") << QVariant() << QVariant() << QVariant() << "" << QByteArray()
                               << "";
        QTest::newRow("description as text")
            << QVariant("T") << QVariant(QByteArray()) << QVariant(QString::fromUtf8("Grüße"))
            << "T" << QByteArray() << QString::fromUtf8("Grüße");
        // The length of 7 is given because the literal holds a NUL, at which a plain conversion
        // would stop. What arrives is "abc"; "def" is lost at the NUL.
        QTest::newRow("description with NUL")
            << QVariant("T") << QVariant(QByteArray()) << QVariant(QByteArray("abc\0def", 7)) << "T"
            << QByteArray() << "abc";
        // The reader passes icon bytes on without checking that they form an image, so whoever
        // displays them has to cope.
        QTest::newRow("icon not an image")
            << QVariant("T") << QVariant(QByteArray("junk")) << QVariant(QByteArray()) << "T"
            << QByteArray("junk") << "";
        // 8388608 bytes must come through whole: the description is not shortened when it is read.
        const QByteArray huge(8 * 1024 * 1024, 'x');
        QTest::newRow("huge description")
            << QVariant("T") << QVariant(QByteArray()) << QVariant(huge) << "T" << QByteArray()
            << QString::fromLatin1(huge);
    }
    void fields()
    {
        QFETCH(QVariant, title);
        QFETCH(QVariant, icon);
        QFETCH(QVariant, description);
        QFETCH(QString, expectedTitle);
        QFETCH(QByteArray, expectedIcon);
        QFETCH(QString, expectedDescription);

        ScopedWorkDir work;
        // A plain uuid and nickname keep the row clear of the name rules, so only the three varied
        // columns matter.
        GameRow r = row("U", "n");
        r.title = title;
        r.icon = icon;
        r.description = description;
        TestDb::WriteLibrary(QStringLiteral("library.db"), {r});

        const QList<GameInfo> games = GameLibrary::BuildGameList();
        // Must come before the accesses to games[0]: on a mismatch the test ends here instead of
        // reading past an empty list.
        QCOMPARE(games.size(), 1);
        QCOMPARE(games[0].title, expectedTitle);
        QCOMPARE(games[0].icon, expectedIcon);
        QCOMPARE(games[0].description, expectedDescription);
    }

    // Whatever lies in library.db, the build returns what it can read.
    void badLibrary_data()
    {
        // A row gives either raw bytes or SQL statements. badLibrary() uses the bytes only when
        // there are no statements.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("sql");
        QTest::addColumn<QStringList>("expected");

        // Serves both as "no statements" and as "no games expected".
        const QStringList none;
        QTest::newRow("empty file") << QByteArray("") << none << none;
        QTest::newRow("html page")
            << QByteArray("<html><body><h1>404 Not Found</h1></body></html>") << none << none;
        QTest::newRow("not SQLite") << QByteArray(70000, '\x5a') << none << none;
        // The 16 bytes are the text and its closing NUL, the mark by which SQLite knows its files,
        // with no database after it.
        QTest::newRow("SQLite header only") << QByteArray("SQLite format 3\0", 16) << none << none;
        QTest::newRow("no games table")
            << QByteArray() << QStringList{"CREATE TABLE clients(name TEXT)"} << none;
        // One missing column empties the whole list; the game is not shown with a blank
        // description.
        QTest::newRow("games without description")
            << QByteArray()
            << QStringList{"CREATE TABLE games(title TEXT, uuid TEXT, nickname TEXT, icon BLOB)",
                           "INSERT INTO games VALUES('T','U','n',NULL)"}
            << none;
        // The values end up in the right fields only if columns are found by name and not by
        // position.
        QTest::newRow("columns in another order, extra column")
            << QByteArray()
            << QStringList{"CREATE TABLE games(extra INT, description BLOB, icon BLOB, "
                           "nickname TEXT, uuid TEXT, title TEXT)",
                           "INSERT INTO games VALUES(1, 'd', NULL, 'n', 'U', 'T')"}
            << QStringList{"U|n|T|A"};
        // The columns have no declared type, so SQLite stores integers, and 42, 3 and 7 have to be
        // turned into text on reading.
        QTest::newRow("numbers where text belongs")
            << QByteArray()
            << QStringList{"CREATE TABLE games(title, uuid, nickname, icon, description)",
                           "INSERT INTO games VALUES(7, 42, 3, 5, 9)"}
            << QStringList{"42|3|7|A"};
    }
    void badLibrary()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, sql);
        QFETCH(QStringList, expected);

        ScopedWorkDir work;
        if (sql.isEmpty())
            TestDb::WriteFile(QStringLiteral("library.db"), bytes);
        else
            TestDb::WriteSql(QStringLiteral("library.db"), sql);
        QCOMPARE(describe(GameLibrary::BuildGameList()), expected);
        QVERIFY(NoConnectionLeft());
    }

    // A library cut short in transit: whatever can still be read is listed,
    // nothing that was never in it appears.
    void truncatedLibrary()
    {
        ScopedWorkDir work;
        QList<GameRow> rows;
        QStringList written;
        for (int i = 0; i < 300; ++i) {
            // Padded to three digits, G000 to G299, so each uuid is distinct and has the same
            // length.
            const QString uuid = QStringLiteral("G%1").arg(i, 3, 10, QLatin1Char('0'));
            GameRow r = row(uuid, "n", "T");
            // 300 descriptions of 900 bytes make at least 270000 bytes, so the rows spread over
            // many database pages and cutting the file in half must lose some.
            r.description = QByteArray(900, 'd');
            rows << r;
            written << uuid;
        }
        TestDb::WriteLibrary(QStringLiteral("library.db"), rows);
        QFile file(QStringLiteral("library.db"));
        QVERIFY(file.resize(file.size() / 2));

        const QStringList listed = uuids(GameLibrary::BuildGameList());
        // How many games survive is left open, and none at all is acceptable; a full list would
        // mean that the cut had no effect.
        QVERIFY(listed.size() < written.size());
        for (const QString& uuid : listed)
            QVERIFY(written.contains(uuid));
    }

    // No library yet (a first start without the server): nothing to list,
    // and reading does not leave an empty library behind.
    void noLibrary()
    {
        ScopedWorkDir work;
        QVERIFY(GameLibrary::BuildGameList().isEmpty());
        // SQLite creates a missing file when it opens one for writing, so a reader that opened it
        // that way would leave an empty library.db behind.
        QVERIFY(!QFileInfo::exists(QStringLiteral("library.db")));
        QVERIFY(NoConnectionLeft());
    }
};

// No widgets are used here, so a QCoreApplication is enough and the tests run without a display.
QTEST_GUILESS_MAIN(TestGameLibrary)
#include "tst_gamelibrary.moc"
