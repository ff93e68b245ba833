/*
 * Checks how a game's rows in a local library database become the list of client files to
 * download. The game's uuid leads to an engine version, the version and the running platform give
 * a client name, and the rows under that name turn into items with a URL, a local path and a
 * digest. Name building and the conversion of a single row are tested directly, without a
 * database. The remaining tests write a small library.db by relative path, so they first declare a
 * ScopedWorkDir, then read the items back through ReadClientItems.
 */
#include "base/platform.h"
#include "download/clientitems.h"
#include "download/fileverify.h"

#include "support/testdb.h"
#include "support/testenv.h"

#include <QTest>

namespace {

// No slash at the end: the expected URLs put exactly one between this base and the row's filepath.
const QString kBase = QStringLiteral("http://127.0.0.1:8080");
// Fixture rows are named after the platform the test runs on, because ReadClientItems is not told
// a platform and would not find rows written for a fixed one.
const QString kHere = QString::fromLatin1(PlatformName(CurrentPlatform()));

using TestDb::Game;

// "path|url|localPath|crc|size" per item.
QStringList Describe(const QList<DownloadItem>& items)
{
    // The arguments go to one arg() call, which fills the markers in a single pass, so a percent
    // sign inside a path or URL is not taken for a marker. The sixth brings its own bar: a plain
    // item ends at its size, and an unexpected editable mark makes a comparison fail.
    QStringList lines;
    for (const DownloadItem& item : items)
        lines << QStringLiteral("%1|%2|%3|%4|%5%6")
                     .arg(item.path, item.url, item.localPath, item.crc, QString::number(item.size),
                          item.editable ? QStringLiteral("|editable") : QString());
    return lines;
}

} // namespace

class TestClientItems : public QObject
{
    Q_OBJECT

private slots:
    void clientName_data()
    {
        QTest::addColumn<int>("platform");
        QTest::addColumn<quint64>("major");
        QTest::addColumn<quint64>("minor");
        QTest::addColumn<QString>("name");
        // The platform is passed as a number: 1 and 2 have names, while 7 has none and must still
        // give a well-formed client name.
        QTest::newRow("windows") << 1 << quint64(2) << quint64(10) << "client_windows_2_10";
        QTest::newRow("linux") << 2 << quint64(1) << quint64(0) << "client_linux_1_0";
        QTest::newRow("unknown") << 7 << quint64(0) << quint64(0) << "client_unknown_0_0";
    }
    void clientName()
    {
        QFETCH(int, platform);
        QFETCH(quint64, major);
        QFETCH(quint64, minor);
        QFETCH(QString, name);
        QCOMPARE(ClientItems::ClientName(platform, major, minor), name);
    }

    void itemFromRow_data()
    {
        // The client name is fixed at client_linux_1_0, 16 characters, so these rows give the same
        // result on every platform. For the row that starts with "builds/", the name is found at
        // index 7 and 7 + 16 + 1 = 24 characters are dropped, which leaves lib/b.so.
        QTest::addColumn<QString>("filepath");
        QTest::addColumn<QString>("expected"); // empty: left out
        QTest::newRow("top level")
            << "client_linux_1_0/kel_client"
            << "kel_client|http://127.0.0.1:8080/client_linux_1_0/kel_client|U1/kel_client|c1|9";
        QTest::newRow("nested") << "client_linux_1_0/bin/a.so"
                                << "bin/a.so|http://127.0.0.1:8080/client_linux_1_0/bin/a.so|"
                                   "U1/bin/a.so|c1|9";
        // Everything up to the first occurrence of the name, and one more
        // character, is dropped; the URL keeps the whole filepath.
        QTest::newRow("name not at the start")
            << "builds/client_linux_1_0/lib/b.so"
            << "lib/b.so|http://127.0.0.1:8080/builds/client_linux_1_0/lib/b.so|U1/lib/b.so|c1|9";
        // A path below nick/ is accepted like the others and carries no editable mark.
        QTest::newRow("into the game folder")
            << "client_linux_1_0/nick/game.kel"
            << "nick/game.kel|http://127.0.0.1:8080/client_linux_1_0/nick/game.kel|"
               "U1/nick/game.kel|c1|9";
        QTest::newRow("without the client name") << "client_linux_2_0/a.so"
                                                 << "";
        QTest::newRow("name only") << "client_linux_1_0"
                                   << "";
        // Dropping the name and its separator leaves no path at all, so there is no file to name.
        QTest::newRow("name and separator only") << "client_linux_1_0/"
                                                 << "";
        QTest::newRow("parent") << "client_linux_1_0/../../etc/x"
                                << "";
        // The path starts inside the game's folder, but bin/../../x resolves to ../x, which is
        // outside it.
        QTest::newRow("parent inside") << "client_linux_1_0/bin/../../x"
                                       << "";
        // After 17 characters are dropped, /etc/x remains: the second slash makes the rest an
        // absolute path.
        QTest::newRow("absolute") << "client_linux_1_0//etc/x"
                                  << "";
        // The name does occur here, as the start of a longer one. The one extra character dropped
        // is the digit 1, not a separator, so /x remains and is refused as absolute.
        QTest::newRow("longer name") << "client_linux_1_01/x"
                                     << "";
    }
    void itemFromRow()
    {
        QFETCH(QString, filepath);
        QFETCH(QString, expected);
        DownloadItem item;
        const bool made = ClientItems::MakeItem(Game(), kBase, QStringLiteral("client_linux_1_0"),
                                                filepath, QStringLiteral("c1"), 9, &item);
        // A refused row is reported by the return value alone; the item is looked at just when one
        // was made.
        QCOMPARE(made, !expected.isEmpty());
        if (made)
            QCOMPARE(Describe({item}).value(0), expected);
    }

    void fromLibrary()
    {
        ScopedWorkDir work;
        // The versions 3.12 and 3.1 are chosen because the second client name is a prefix of the
        // first: matching names by prefix would give game U2 the files of U1 as well.
        const QString mine = QStringLiteral("client_%1_3_12").arg(kHere);
        const QString other = QStringLiteral("client_%1_3_1").arg(kHere);
        TestDb::WriteLibrary(QStringLiteral("library.db"),
                             {{"One", "U1", "nick", QVariant(), "", 3, 12},
                              {"Two", "U2", "nick", QVariant(), "", 3, 1}},
                             {{mine, mine + "/kel_client", "AB", 100},
                              {other, other + "/kel_client", "CD", 200},
                              {mine, mine + "/../../evil", "EF", 1},
                              {mine, "elsewhere/lib.so", "01", 2},
                              {mine, mine + "/lib/big.pak", "02", qlonglong(6000000000)},
                              {mine, mine + "/nosize", "03", QVariant()},
                              {QStringLiteral("client_windows_3_12"),
                               QStringLiteral("client_windows_3_12/kel_client.exe"), "04", 5}});

        // The parent path and the path without the client name are left out while their neighbours
        // stay, so one bad row does not spoil the list. The size 6000000000 is above 4294967295
        // and would be cut short in 32 bits; a NULL size reads as 0.
        QCOMPARE(
            Describe(ClientItems::ReadClientItems(Game(), kBase)),
            (QStringList{
                QStringLiteral("kel_client|%1/%2/kel_client|U1/kel_client|AB|100").arg(kBase, mine),
                QStringLiteral("lib/big.pak|%1/%2/lib/big.pak|U1/lib/big.pak|02|"
                               "6000000000")
                    .arg(kBase, mine),
                QStringLiteral("nosize|%1/%2/nosize|U1/nosize|03|0").arg(kBase, mine)}));
        // Another game on another build gets its own rows in its own folder.
        QCOMPARE(Describe(ClientItems::ReadClientItems(Game(QStringLiteral("U2")), kBase)),
                 QStringList{QStringLiteral("kel_client|%1/%2/kel_client|U2/kel_client|CD|200")
                                 .arg(kBase, other)});
    }

    // The uuid reaches the query as a value, never as SQL.
    void uuidIsBound()
    {
        ScopedWorkDir work;
        const QString mine = QStringLiteral("client_%1_1_0").arg(kHere);
        TestDb::WriteLibrary(QStringLiteral("library.db"),
                             {{"One", "U1", "nick", QVariant(), "", 1, 0}},
                             {{mine, mine + "/kel_client", "AB", 1}});
        // Pasted between quotes, this uuid would turn the condition into uuid = 'x' OR '1'='1',
        // true for every game, and the item would be listed. As a value it equals no uuid.
        QVERIFY(
            ClientItems::ReadClientItems(Game(QStringLiteral("x' OR '1'='1")), kBase).isEmpty());
        // Shows that the library does hold an item, so the empty result above comes from the uuid
        // and not from a faulty fixture.
        QCOMPARE(ClientItems::ReadClientItems(Game(), kBase).size(), 1);
    }

    // With a key configured each item carries its row's SHA-256, which alone
    // decides the file; a row without one matches no file, never falling
    // back to the MD5 beside it.
    void signedRows_data()
    {
        // The value is spliced into the INSERT as written, so text brings its own quotes and NULL
        // stays a bare keyword. The digest is "ab" 32 times, the 64 hex digits of a SHA-256.
        QTest::addColumn<QString>("sha256"); // the row's value, as SQL
        QTest::addColumn<QString>("carried");
        const QString sha = QStringLiteral("ab").repeated(32);
        QTest::newRow("row with a SHA-256") << QStringLiteral("'%1'").arg(sha) << sha;
        QTest::newRow("NULL") << "NULL" << MissingSha256;
        QTest::newRow("empty text") << "''" << MissingSha256;
    }
    void signedRows()
    {
        QFETCH(QString, sha256);
        QFETCH(QString, carried);
        ScopedWorkDir work;
        const QString mine = QStringLiteral("client_%1_1_0").arg(kHere);
        // The tables are written out by hand because clients needs a sha256 column here. The crc
        // is the MD5 of "c", the very content written to the file further down.
        TestDb::WriteSql(
            QStringLiteral("library.db"),
            {QStringLiteral("CREATE TABLE games(title, uuid, nickname, icon, description, "
                            "kel_major_version, kel_minor_version)"),
             QStringLiteral("INSERT INTO games VALUES('One', 'U1', 'nick', NULL, '', 1, 0)"),
             QStringLiteral("CREATE TABLE clients(name, filepath, crc, size, sha256)"),
             QStringLiteral("INSERT INTO clients VALUES('%1', '%1/kel_client', '%2', 1, %3)")
                 .arg(mine, TestDb::Md5("c"), sha256)});
        // The last argument, left out in the other tests, asks for the SHA-256 of each row.
        const QList<DownloadItem> items = ClientItems::ReadClientItems(Game(), kBase, true);
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.first().sha256, carried);
        // The file whose MD5 the row names is not taken for the signed one.
        TestDb::WriteFile(items.first().localPath, "c");
        // The file matches the row's MD5, so a check that fell back to it would pass here.
        if (carried == MissingSha256)
            QVERIFY(!IsVerified(items.first()));
    }

    void nothingToRead_data()
    {
        // Each case breaks the lookup at a different step: the file, the games table, the clients
        // table, the game's row, a column.
        QTest::addColumn<QStringList>("sql"); // empty: no library at all
        QTest::newRow("no library") << QStringList();
        QTest::newRow("no games table") << QStringList{"CREATE TABLE clients (name TEXT)"};
        QTest::newRow("no clients table")
            << QStringList{"CREATE TABLE games (uuid TEXT, kel_major_version INTEGER, "
                           "kel_minor_version INTEGER)",
                           "INSERT INTO games VALUES ('U1', 1, 0)"};
        QTest::newRow("no row for the game")
            << QStringList{"CREATE TABLE games (uuid TEXT, kel_major_version INTEGER, "
                           "kel_minor_version INTEGER)",
                           "CREATE TABLE clients (name TEXT, filepath TEXT, crc TEXT, size "
                           "INTEGER)"};
        // The game and its client row match each other and the running platform, so the absent crc
        // column is the one reason for an empty list.
        QTest::newRow("clients without crc")
            << QStringList{"CREATE TABLE games (uuid TEXT, kel_major_version INTEGER, "
                           "kel_minor_version INTEGER)",
                           "INSERT INTO games VALUES ('U1', 1, 0)",
                           "CREATE TABLE clients (name TEXT, filepath TEXT, size INTEGER)",
                           QStringLiteral("INSERT INTO clients VALUES ('client_%1_1_0', "
                                          "'client_%1_1_0/a', 1)")
                               .arg(kHere)};
    }
    void nothingToRead()
    {
        QFETCH(QStringList, sql);
        ScopedWorkDir work;
        // Returns before WriteSql, so library.db does not exist when the items are read.
        if (sql.isEmpty()) {
            QVERIFY(ClientItems::ReadClientItems(Game(), kBase).isEmpty());
            return;
        }
        TestDb::WriteSql(QStringLiteral("library.db"), sql);
        QVERIFY(ClientItems::ReadClientItems(Game(), kBase).isEmpty());
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc output is included
// after it because the Q_OBJECT class is declared in a source file, not in a header.
QTEST_GUILESS_MAIN(TestClientItems)
#include "tst_clientitems.moc"
