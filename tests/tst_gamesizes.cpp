// What the tiles and the questions say a game costs: the download size
// read from the library for this platform (the game's files and its
// client), the bytes an installed game holds, and whether a size fits.
#include "library/gamelibrary.h"
#include "library/gamesizes.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QTest>

using Sizes = QHash<QString, qint64>;
// The alias keeps the comma of the hash's two type parameters out of the Qt macros: written in
// full, the preprocessor would split it into two arguments, here and in QFETCH.
Q_DECLARE_METATYPE(Sizes)

namespace {

// The INSERT statements below name no columns, so their values go by position. A change in the
// order or number of columns here must be repeated in each of them.
const QString kGames = QStringLiteral(
    "CREATE TABLE games (title TEXT, uuid TEXT, nickname TEXT, icon BLOB, description BLOB, "
    "kel_major_version INTEGER, kel_minor_version INTEGER)");
const QString kClients =
    QStringLiteral("CREATE TABLE clients (name TEXT, filepath TEXT, crc TEXT, size INTEGER)");
const QString kSizes =
    QStringLiteral("CREATE TABLE game_sizes (uuid TEXT, platform INTEGER, bytes INTEGER)");
// U1 is version 1.0 and U2 is version 2.0. The client rows below exist for 1_0 only, so U1 gains a
// client's bytes and U2 never does.
const QString kTwoGames = QStringLiteral(
    "INSERT INTO games VALUES ('A','U1','n',NULL,NULL,1,0),('B','U2','n',NULL,NULL,2,0)");
// The two linux rows add up to 500 bytes, which the expected sizes of U1 include wherever these
// rows and a usable size are present. The windows row is large so that counting it by mistake
// would show.
const QString kClientRows = QStringLiteral(
    "INSERT INTO clients VALUES ('client_linux_1_0','client_linux_1_0/kel_client','x',300),"
    "('client_linux_1_0','client_linux_1_0/lib.so','x',200),"
    "('client_windows_1_0','client_windows_1_0/kel_client.exe','x',9000)");

} // namespace

// Qt Test calls a _data slot once to fill the table, then the slot of the same name once for each
// row. The column names and types there must match the QFETCH lines, which are checked only at run
// time.
class TestGameSizes : public QObject
{
    Q_OBJECT

private slots:
    void read_data()
    {
        QTest::addColumn<QStringList>("sql");
        QTest::addColumn<Sizes>("sizes");
        QTest::newRow("library without the table: unknown")
            << QStringList{kGames, kClients, kTwoGames, kClientRows} << Sizes{};
        // Only the row with platform 2 counts: 1000 for the game plus 300 + 200 for its client
        // gives 1500. The 77777 of platform 1 stays out.
        QTest::newRow("game and its client build for this platform")
            << QStringList{kGames,
                           kClients,
                           kSizes,
                           kTwoGames,
                           kClientRows,
                           "INSERT INTO game_sizes VALUES ('U1',2,1000),('U1',1,77777)"}
            << Sizes{{"U1", 1500}};
        QTest::newRow("no client rows of the game's version: the game alone")
            << QStringList{kGames,    kClients,    kSizes,
                           kTwoGames, kClientRows, "INSERT INTO game_sizes VALUES ('U2',2,1000)"}
            << Sizes{{"U2", 1000}};
        // With no clients table the game's own 5 bytes are still reported; the missing table does
        // not make the size unknown.
        QTest::newRow("library without clients table")
            << QStringList{kGames, kSizes, kTwoGames, "INSERT INTO game_sizes VALUES ('U1',2,5)"}
            << Sizes{{"U1", 5}};
        QTest::newRow("a row for another platform only: unknown")
            << QStringList{kGames,    kClients,    kSizes,
                           kTwoGames, kClientRows, "INSERT INTO game_sizes VALUES ('U1',1,1000)"}
            << Sizes{};
        // SQLite's INTEGER columns keep 'big' as text and 1.5 as a real, so the reader does meet
        // those types. U3 and U4 are added to the games so that their absence from the result
        // comes from the bad size, not from being unlisted.
        QTest::newRow("no size, text, fraction or negative: unknown")
            << QStringList{kGames,
                           kClients,
                           kSizes,
                           kTwoGames,
                           kClientRows,
                           "INSERT INTO game_sizes VALUES ('U1',2,NULL),('U2',2,'big')",
                           "INSERT INTO games VALUES ('C','U3','n',NULL,NULL,1,0),"
                           "('D','U4','n',NULL,NULL,1,0)",
                           "INSERT INTO game_sizes VALUES ('U3',2,1.5),('U4',2,-1)"}
            << Sizes{};
        // The last row decides even when it holds no size: U1 goes from 5 to 7, while the NULL
        // after U2's 9 leaves U2 unknown instead of falling back to 9.
        QTest::newRow("a later row replaces an earlier one")
            << QStringList{kGames, kSizes, kTwoGames,
                           "INSERT INTO game_sizes VALUES ('U1',2,5),('U1',2,7),('U2',2,9),"
                           "('U2',2,NULL)"}
            << Sizes{{"U1", 7}};
        QTest::newRow("a size for a game the library does not list")
            << QStringList{kGames, kSizes, kTwoGames, "INSERT INTO game_sizes VALUES ('U9',2,5)"}
            << Sizes{};
        // The view would yield a perfectly usable row for U1, so the empty result shows that only
        // a real table is read.
        QTest::newRow("game_sizes a view: unknown")
            << QStringList{kGames, kTwoGames,
                           "CREATE VIEW game_sizes AS SELECT 'U1' AS uuid, 2 AS platform, "
                           "5 AS bytes"}
            << Sizes{};
        // 68719476736 is 2^36, whose low 32 bits are all zero: a size cut to 32 bits anywhere on
        // the way would come out as 500.
        QTest::newRow("sizes beyond 4 GiB")
            << QStringList{kGames,      kClients,
                           kSizes,      kTwoGames,
                           kClientRows, "INSERT INTO game_sizes VALUES ('U1',2,68719476736)"}
            << Sizes{{"U1", 68719476736 + 500}};
        // 2^50 bytes is the most a game may have; sizes past it, up to the
        // largest SQLite holds, are no size, and a sum stops at the bound.
        QTest::newRow("a size beyond any disk: unknown")
            << QStringList{kGames,
                           kClients,
                           kSizes,
                           kTwoGames,
                           kClientRows,
                           "INSERT INTO game_sizes VALUES ('U1',2,9223372036854775807),"
                           "('U2',2,1125899906842625)"}
            << Sizes{};
        // U1 has 2^50 - 100 bytes, and its client's 500 would pass the bound by 400, so the sum is
        // held at 2^50. U2 has exactly 2^50 and no client: the bound itself is still a valid size.
        QTest::newRow("the largest size plus the client's stops at the largest")
            << QStringList{kGames,
                           kClients,
                           kSizes,
                           kTwoGames,
                           kClientRows,
                           "INSERT INTO game_sizes VALUES ('U1',2,1125899906842524),"
                           "('U2',2,1125899906842624)"}
            << Sizes{{"U1", 1125899906842624}, {"U2", 1125899906842624}};
        // The three client sizes together exceed a signed 64-bit integer, so the bound has to be
        // applied while adding, not to the finished sum. The game itself has only 10 bytes.
        QTest::newRow("client rows whose sum would overflow stop at the largest")
            << QStringList{kGames,
                           kClients,
                           kSizes,
                           kTwoGames,
                           "INSERT INTO clients VALUES "
                           "('client_linux_1_0','client_linux_1_0/a',"
                           "'x',1125899906842624),"
                           "('client_linux_1_0','client_linux_1_0/b','x',1125899906842624),"
                           "('client_linux_1_0','client_linux_1_0/c','x',9223372036854775807)",
                           "INSERT INTO game_sizes VALUES ('U1',2,10)"}
            << Sizes{{"U1", 1125899906842624}};
    }
    void read()
    {
        QFETCH(QStringList, sql);
        QFETCH(Sizes, sizes);
        ScopedWorkDir work;
        TestDb::WriteSql(QStringLiteral("library.db"), sql);
        // The whole hash is compared, so an entry too many fails just as a missing one does.
        QCOMPARE(GameSizes::Read(QStringLiteral("library.db")), sizes);

        // The list builder's reading of the games carries the same sizes,
        // and a library without them (or with unusable ones) still lists
        // every game.
        const QMap<QString, GameInfo> games = GameLibrary::ReadGames(QStringLiteral("library.db"));
        // Every data row inserts both games. Without this check an empty map would pass the loop
        // below without comparing anything.
        QVERIFY(games.contains(QStringLiteral("U1")) && games.contains(QStringLiteral("U2")));
        for (const GameInfo& game : games)
            QCOMPARE(game.downloadBytes, sizes.value(game.uuid, -1));
    }

    void noLibrary()
    {
        ScopedWorkDir work;
        QVERIFY(GameSizes::Read(QStringLiteral("library.db")).isEmpty());
        // SQLite creates a missing database file when opened with its default flags; asking for
        // sizes must not leave one behind.
        QVERIFY(!QFile::exists(QStringLiteral("library.db")));
    }

    // The bytes an uninstall frees: the files below the game folder, the
    // folder followed when the player linked it, nothing behind links
    // inside it, and a walk that stops at its bound says so.
    void folderBytes()
    {
        ScopedWorkDir work;
        TestDb::WriteFile(QStringLiteral("elsewhere/big.bin"), QByteArray(5000, 'x'));
        TestDb::WriteFile(QStringLiteral("moved/U1/a.bin"), QByteArray(100, 'a'));
        TestDb::WriteFile(QStringLiteral("moved/U1/nick/b.bin"), QByteArray(20, 'b'));
        TestDb::WriteFile(QStringLiteral("moved/U1/nick/.hidden"), QByteArray(3, 'c'));
        // The link targets are absolute because a relative one would be resolved from the link's
        // own folder, not from the working directory.
        QVERIFY(QFile::link(QDir::current().absoluteFilePath(QStringLiteral("elsewhere")),
                            QStringLiteral("moved/U1/nick/outside")));
        QVERIFY(QFile::link(QDir::current().absoluteFilePath(QStringLiteral("elsewhere/big.bin")),
                            QStringLiteral("moved/U1/link.bin")));
        QVERIFY(QFile::link(QDir::current().absoluteFilePath(QStringLiteral("moved/U1")),
                            QStringLiteral("U1")));

        const GameSizes::OnDisk whole = GameSizes::FolderBytes(QStringLiteral("U1"));
        // 100 + 20 + 3, the hidden file included. The 5000 bytes of big.bin, reachable through
        // both inner links, are not counted.
        QCOMPARE(whole.bytes, qint64(123));
        QVERIFY(whole.complete);

        // Six entries in all: at the bound the walk is whole, one below it
        // stops short.
        QVERIFY(GameSizes::FolderBytes(QStringLiteral("U1"), 6).complete);
        const GameSizes::OnDisk cut = GameSizes::FolderBytes(QStringLiteral("U1"), 5);
        QVERIFY(!cut.complete);
        // The order of the walk is not fixed, so which entry is left out, and with it the exact
        // sum, is unknown; only the upper limit can be checked.
        QVERIFY(cut.bytes <= 123);

        // A folder that does not exist counts as fully walked with 0 bytes, unlike a walk that was
        // cut short.
        const GameSizes::OnDisk missing = GameSizes::FolderBytes(QStringLiteral("U9"));
        QCOMPARE(missing.bytes, qint64(0));
        QVERIFY(missing.complete);
    }

    void fits_data()
    {
        QTest::addColumn<qint64>("need");
        QTest::addColumn<qint64>("free");
        QTest::addColumn<bool>("fits");
        // The shortfall, need minus free, and 0 whenever the size fits.
        QTest::addColumn<qint64>("missing");
        QTest::newRow("room to spare") << qint64(10) << qint64(100) << true << qint64(0);
        QTest::newRow("exactly the free bytes") << qint64(100) << qint64(100) << true << qint64(0);
        QTest::newRow("one byte more") << qint64(101) << qint64(100) << false << qint64(1);
        QTest::newRow("beyond 4 GiB")
            << (qint64(5) << 30) << (qint64(1) << 30) << false << (qint64(4) << 30);
        // A negative value on either side means unknown, and an unknown never refuses: this size
        // fits even with 0 bytes free.
        QTest::newRow("size unknown") << qint64(-1) << qint64(0) << true << qint64(0);
        QTest::newRow("free space unknown") << qint64(10) << qint64(-1) << true << qint64(0);
    }
    void fits()
    {
        QFETCH(qint64, need);
        QFETCH(qint64, free);
        QFETCH(bool, fits);
        QFETCH(qint64, missing);
        // No row expects -5, so the comparison fails if Fits leaves the value unwritten, also when
        // the size fits.
        qint64 lacking = -5;
        QCOMPARE(GameSizes::Fits(need, free, &lacking), fits);
        QCOMPARE(lacking, missing);
    }
};

QTEST_MAIN(TestGameSizes)
#include "tst_gamesizes.moc"
