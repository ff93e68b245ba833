/*
 * Tests how a game's manifest, an SQLite file listing its files per platform, becomes the list of
 * items to download. Each test that reads one writes it into a fresh work folder at the path where
 * ReadGameFiles() looks, then compares the items, flattened to text by Describe(), with the
 * expected lines. They cover rows that must be dropped, the editable mark, manifests that cannot
 * be used, and that reading leaves no database connection registered.
 */
#include "base/platform.h"
#include "download/manifest.h"

#include "support/testdb.h"
#include "support/testenv.h"

#include <QFile>
#include <QSqlDatabase>
#include <QTest>

namespace {

const QString kBase = QStringLiteral("http://127.0.0.1:8080");

using TestDb::Game;

// "path|localPath|crc|size|editable" per item, and the URL checked apart.
QStringList Describe(const QList<DownloadItem>& items)
{
    QStringList lines;
    for (const DownloadItem& item : items) {
        // A wrong address adds a line of its own, so the comparison with the expected list fails
        // and shows the address.
        if (item.url != kBase + QLatin1Char('/') + item.path)
            lines << QStringLiteral("bad url ") + item.url;
        // Passing the strings in one arg() call fills the places in a single pass, so a percent
        // sign inside a path is not taken for a place marker.
        lines << QStringLiteral("%1|%2|%3|%4|%5")
                     .arg(item.path, item.localPath, item.crc, QString::number(item.size),
                          item.editable ? QStringLiteral("editable") : QStringLiteral("-"));
    }
    return lines;
}

const int kHere = int(CurrentPlatform());
// Differs from kHere whatever that is: 1 gives 2, and any other value gives 1.
const int kOther = kHere == 1 ? 2 : 1;

} // namespace

class TestManifest : public QObject
{
    Q_OBJECT

private slots:
    void manifestItem()
    {
        // The manifest's own item has no digest and size 0, as nothing has named them yet. The
        // server path starts at the nickname, and the local path puts the uuid in front of it.
        const DownloadItem item = Manifest::ManifestItem(Game(), kBase);
        QCOMPARE(item.path, QStringLiteral("nick/patch.db"));
        QCOMPARE(item.url, QStringLiteral("http://127.0.0.1:8080/nick/patch.db"));
        QCOMPARE(item.localPath, QStringLiteral("U1/nick/patch.db"));
        QCOMPARE(item.crc, QString());
        QCOMPARE(item.size, quint64(0));
        QVERIFY(!item.editable);
    }

    // The modes share one manifest, and only Patch marks a file as editable; Download and Repair
    // expect identical lines.
    void gameFiles_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("download") << int(DownloadMode::Download)
                                  << QStringList{
                                         "nick/game.kel|U1/nick/game.kel|aa01|10|-",
                                         "nick/data/a.pak|U1/nick/data/a.pak|BB02|5000000000|-",
                                         "nick/cfg.ini|U1/nick/cfg.ini|cc03|0|-",
                                         "nick/a..b|U1/nick/a..b|dd04|7|-"};
        QTest::newRow("repair") << int(DownloadMode::Repair)
                                << QStringList{
                                       "nick/game.kel|U1/nick/game.kel|aa01|10|-",
                                       "nick/data/a.pak|U1/nick/data/a.pak|BB02|5000000000|-",
                                       "nick/cfg.ini|U1/nick/cfg.ini|cc03|0|-",
                                       "nick/a..b|U1/nick/a..b|dd04|7|-"};
        QTest::newRow("patch") << int(DownloadMode::Patch)
                               << QStringList{
                                      "nick/game.kel|U1/nick/game.kel|aa01|10|-",
                                      "nick/data/a.pak|U1/nick/data/a.pak|BB02|5000000000|-",
                                      "nick/cfg.ini|U1/nick/cfg.ini|cc03|0|editable",
                                      "nick/a..b|U1/nick/a..b|dd04|7|-"};
    }
    void gameFiles()
    {
        QFETCH(int, mode);
        QFETCH(QStringList, expected);
        ScopedWorkDir work;
        // Of these eleven rows four survive, in the order written. One belongs to the other
        // platform, and six have paths that leave the game's folder or name no file; "a..b" stays,
        // since its dots are part of a name and not a step upwards. The size 5000000000 does not
        // fit in 32 bits, a NULL size reads as 0, and the digest keeps its letter case. In the
        // second list, game.kel is editable only on the other platform, so it stays unmarked here,
        // and the second spelling of cfg.ini must not yield a second item.
        TestDb::WriteManifest(QStringLiteral("U1/nick/patch.db"),
                              {{"game.kel", "aa01", 10, kHere},
                               {"other.bin", "ee05", 3, kOther},
                               {"data/a.pak", "BB02", qlonglong(5000000000), kHere},
                               {"../escape.bin", "ff06", 1, kHere},
                               {"/etc/abs.bin", "ff07", 1, kHere},
                               {"data/../../up.bin", "ff08", 1, kHere},
                               {"data\\..\\..\\win.bin", "ff09", 1, kHere},
                               {"", "ff10", 1, kHere},
                               {QVariant(), "ff11", 1, kHere},
                               {"cfg.ini", "cc03", QVariant(), kHere},
                               {"a..b", "dd04", 7, kHere}},
                              {{"cfg.ini", kHere}, {"game.kel", kOther}, {"CFG.INI", kHere}});

        const QList<DownloadItem> items =
            Manifest::ReadGameFiles(Game(), kBase, DownloadMode(mode));
        QCOMPARE(Describe(items), expected);
        // Connections are registered for the whole process, so one left by the reader would also
        // show up in later tests.
        QVERIFY(QSqlDatabase::connectionNames().isEmpty());
    }

    // A manifest the run cannot use yields no items, and reading it neither
    // creates nor changes the file.
    void unusableManifest_data()
    {
        QTest::addColumn<QStringList>("sql"); // empty: no file at all
        QTest::addColumn<QByteArray>("raw");  // written instead when not empty
        QTest::newRow("missing") << QStringList() << QByteArray();
        QTest::newRow("not SQLite") << QStringList() << QByteArray("<html>Not Found</html>");
        QTest::newRow("no files table")
            << QStringList{"CREATE TABLE editable (filepath TEXT, platform INTEGER)"}
            << QByteArray();
        // The row is for this platform, so an empty result comes from the missing column and not
        // from a table without matches.
        QTest::newRow("files without size")
            << QStringList{"CREATE TABLE files (filepath TEXT, crc TEXT, platform INTEGER)",
                           QStringLiteral("INSERT INTO files VALUES ('a', 'b', %1)").arg(kHere)}
            << QByteArray();
    }
    void unusableManifest()
    {
        QFETCH(QStringList, sql);
        QFETCH(QByteArray, raw);
        ScopedWorkDir work;
        const QString path = QStringLiteral("U1/nick/patch.db");
        // At most one of the two is written; with both empty there is no file, which is the
        // "missing" case.
        if (!raw.isEmpty())
            TestDb::WriteFile(path, raw);
        else if (!sql.isEmpty())
            TestDb::WriteSql(path, sql);
        // Noted before reading, because SQLite by default creates a missing file when it opens
        // one.
        const bool existed = QFile::exists(path);

        QVERIFY(Manifest::ReadGameFiles(Game(), kBase, DownloadMode::Patch).isEmpty());
        QVERIFY(QSqlDatabase::connectionNames().isEmpty());
        QCOMPARE(QFile::exists(path), existed);
        // The bytes are compared only where the test wrote them itself; for the tables made by
        // SQL, only the file's existence is checked.
        if (!raw.isEmpty()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), raw);
        }
    }

    // Unlike a missing files table, a missing editable table does not make the manifest unusable:
    // the files are still listed, none of them marked editable.
    void patchWithoutEditableTable()
    {
        ScopedWorkDir work;
        TestDb::WriteSql(
            QStringLiteral("U1/nick/patch.db"),
            {"CREATE TABLE files (filepath TEXT, crc TEXT, size INTEGER, "
             "platform INTEGER)",
             QStringLiteral("INSERT INTO files VALUES ('a.bin', 'ab', 2, %1)").arg(kHere)});
        QCOMPARE(Describe(Manifest::ReadGameFiles(Game(), kBase, DownloadMode::Patch)),
                 QStringList{"nick/a.bin|U1/nick/a.bin|ab|2|-"});
    }
};

// Nothing here needs a screen, so the tests run with a plain QCoreApplication.
QTEST_GUILESS_MAIN(TestManifest)
#include "tst_manifest.moc"
