// Damaged and hostile versions of every file the launcher reads from disk or
// from the server, fed through the real readers. Nothing may crash (the
// sanitizer build also reports memory and undefined-behaviour faults), no
// reader may leave a connection behind or change the file it read, and
// whatever the readers hand on must still name places inside the game's
// folders. Inputs come from fixed seeds, so every run sees the same ones.
#include "base/platform.h"
#include "base/settingsfile.h"
#include "base/sqlitehandle.h"
#include "download/clientitems.h"
#include "download/manifest.h"
#include "library/gamelibrary.h"
#include "library/gamepaths.h"
#include "library/gametilelist.h"
#include "library/mainwindow.h"
#include "support/mutate.h"
#include "support/outputcapture.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/windowfixture.h"
#include "tiles/gameentry.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>

namespace {

// Also the base of the lower limits further down: 300 inputs mean at least 60 libraries with
// games, 15 with client files, 30 installed markers and 60 manifests with files. A lower count
// shrinks these limits with it.
const int kInputsPerKind = 300;
const int kWindowInputs = 40;
// A different seed changes all generated inputs, and with them the counts that are held against
// the lower limits.
const quint32 kSeed = 20240611;

const QString kBase = QStringLiteral("http://127.0.0.1");

void WriteRaw(const QString& path, const QByteArray& data)
{
    // Removing a path that does not exist just returns false, so the first input of a run needs no
    // special case.
    QFile::remove(path);
    TestDb::WriteFile(path, data);
}

// An SQLite file built from statements, as bytes. Writing without syncing
// keeps hundreds of databases cheap.
QByteArray SqliteBytes(const QStringList& statements)
{
    const QString path = QStringLiteral("scratch/build.db");
    QStringList all{QStringLiteral("PRAGMA synchronous=OFF"), QStringLiteral("BEGIN")};
    all << statements << QStringLiteral("COMMIT");
    TestDb::WriteSql(path, all);
    return TestDb::ReadFile(path, {});
}

// SQLite's blob literal: "abc" becomes x'616263', and empty input becomes x'', which is an empty
// blob and not NULL.
QString Hex(const QByteArray& bytes)
{
    return QStringLiteral("x'%1'").arg(QString::fromLatin1(bytes.toHex()));
}

QString Md5Literal(const QByteArray& data)
{
    return Mutate::Quote(TestDb::Md5(data));
}

// Built before main runs, so ClientName and CurrentPlatform must not rely on set-up done by a
// test. The version 1, 0 matches the kel version columns of the generated games; with other
// numbers, the client rows would belong to no listed game.
const QString kClient = ClientItems::ClientName(int(CurrentPlatform()), 1, 0);
const QString kPlatform = QString::number(int(CurrentPlatform()));

// Well-formed SQL literals for each column, chosen to collide or to change type: 'U1' and 'u1'
// differ only in case, the version comes as integer, text and real, and the blob x'61626300646566'
// is "abc", a zero byte, "def".
QList<Mutate::Column> GamesColumns()
{
    return {{QStringLiteral("title"), {"'Game'", "'Other'"}},
            {QStringLiteral("uuid"), {"'U1'", "'u1'", "'U2'"}},
            {QStringLiteral("nickname"), {"'nick'", "'Nick'"}},
            {QStringLiteral("icon"), {Hex(TestDb::PngIcon(4)), "x''"}},
            {QStringLiteral("description"), {"'about'", "x'61626300646566'"}},
            {QStringLiteral("kel_major_version"), {"1", "'1'", "1.0"}},
            {QStringLiteral("kel_minor_version"), {"0", "'0'"}}};
}

// The third path begins with a folder that is the client name with an x in front and then climbs
// two levels, which ends outside the folder it started from. If it were accepted, the Inside check
// in libraries would fail.
QList<Mutate::Column> ClientsColumns()
{
    return {{QStringLiteral("name"), {Mutate::Quote(kClient)}},
            {QStringLiteral("filepath"),
             {Mutate::Quote(kClient + QStringLiteral("/kel_client")),
              Mutate::Quote(kClient + QStringLiteral("/lib/a.so")),
              Mutate::Quote(QStringLiteral("x") + kClient + QStringLiteral("/../../out"))}},
            {QStringLiteral("crc"), {Md5Literal("a"), Md5Literal("a").toUpper()}},
            {QStringLiteral("size"), {"1", "100"}}};
}

// Includes the marker's own name, game.kel, an empty file, and the platform once as a number and
// once as text, since SQLite columns can hold either.
QList<Mutate::Column> FilesColumns()
{
    return {{QStringLiteral("filepath"), {"'data/a.pak'", "'game.kel'", "'a/b/c.txt'"}},
            {QStringLiteral("crc"), {Md5Literal("abc")}},
            {QStringLiteral("size"), {"3", "0"}},
            {QStringLiteral("platform"), {kPlatform, Mutate::Quote(kPlatform)}}};
}

QList<Mutate::Column> EditableColumns()
{
    return {{QStringLiteral("filepath"), {"'data/a.pak'"}},
            {QStringLiteral("platform"), {kPlatform}}};
}

QList<Mutate::Column> SettingsColumns()
{
    return {{QStringLiteral("uuid"), {"'U1'", "'u1'", "'U2'"}}};
}

// One input of a database kind: generated tables, damaged or not, or a
// damaged copy of a well-formed file.
QByteArray DatabaseInput(QRandomGenerator& rng, const QByteArray& wellFormed,
                         const QList<QPair<QString, QList<Mutate::Column>>>& tables, QString* how)
{
    // Three equally likely routes: 0 damages the bytes of a good file, 1 returns freshly generated
    // tables as they are, 2 generates tables and then damages their bytes. Route 1 keeps the file
    // format intact, so odd rows reach the readers instead of being refused with the file.
    const int route = int(rng.bounded(3u));
    if (route == 0) {
        *how = QStringLiteral("well-formed file damaged: ");
        QString damage;
        const QByteArray out = Mutate::Damage(wellFormed, rng, 3, &damage);
        *how += damage;
        return out;
    }
    QStringList statements;
    // The statements draw from the same generator as the damage. Reordering the tables or adding
    // one changes all later draws, and so the inputs behind known case numbers.
    for (const auto& table : tables)
        statements << Mutate::RandomTable(table.first, table.second, 6, rng);
    const QByteArray built = SqliteBytes(statements);
    *how = QStringLiteral("tables: ") + statements.join(QStringLiteral("; ")).left(600);
    if (route == 1)
        return built;
    QString damage;
    const QByteArray out = Mutate::Damage(built, rng, 2, &damage);
    *how += QStringLiteral(" | damaged: ") + damage;
    return out;
}

QByteArray WellFormedLibrary()
{
    // Both games share the nickname "nick" and differ in uuid. The description "x\0y" is given its
    // length of 3 because a QByteArray made from the plain literal would stop at the zero byte.
    TestDb::WriteLibrary(QStringLiteral("scratch/library.db"),
                         {{"Game", "U1", "nick", TestDb::PngIcon(4), "about", 1, 0},
                          {"Other", "U2", "nick", QByteArray(), QByteArray("x\0y", 3), 1, 0}},
                         {{kClient, kClient + QStringLiteral("/kel_client"), TestDb::Md5("a"), 1},
                          {kClient, kClient + QStringLiteral("/lib/a.so"), TestDb::Md5("b"), 1}});
    return TestDb::ReadFile(QStringLiteral("scratch/library.db"), {});
}

QByteArray LibraryInput(QRandomGenerator& rng, QString* how)
{
    // Built once, on the first call, and then shared by libraries and gameLists. That first call
    // needs a working directory to write into. It takes nothing from rng, so input i is the same
    // whichever test runs first.
    static const QByteArray wellFormed = WellFormedLibrary();
    return DatabaseInput(
        rng, wellFormed,
        {{QStringLiteral("games"), GamesColumns()}, {QStringLiteral("clients"), ClientsColumns()}},
        how);
}

// Folder U1/nick with a good marker, so the installed test of the library
// runs read its marker as well.
void LayInstalledGame()
{
    // The path is relative, so the caller must have its ScopedWorkDir in place first. Otherwise
    // the marker lands in the folder the tests were started from.
    TestDb::WriteMarker(QStringLiteral("U1/nick/game.kel"), {QStringLiteral("U1")});
}

// "prefix" followed by a path that stays below it.
bool Inside(const QString& path, const QString& prefix)
{
    // The prefix must end in a slash: "U1/" accepts "U1/nick/a" and refuses "U10/a", which a bare
    // "U1" would let through this first test.
    if (!path.startsWith(prefix))
        return false;
    const QString rest = path.mid(prefix.size());
    // A path equal to the prefix names the folder itself and no file, so it counts as outside. The
    // rest must also pass the launcher's own path check, because startsWith alone would accept
    // "U1/../x".
    return !rest.isEmpty() && GamePaths::IsSafeRelativePath(rest);
}

// Lines a configuration file may be made of: sections, keys and values in
// every shape the reader might trip over.
QByteArray IniLine(QRandomGenerator& rng)
{
    const auto pick = [&rng](int count) { return int(rng.bounded(quint32(count))); };
    static const char* const lines[] = {"[web]",
                                        "[portal]",
                                        "[WEB]",
                                        "[",
                                        "]",
                                        "[]",
                                        "[web",
                                        "web]",
                                        "[web]]",
                                        "[ web ]",
                                        "port = 8080",
                                        "port=99999999999999999999999",
                                        "port = -2147483649",
                                        "port = 0x50",
                                        "port = 1e3",
                                        "port = \"80\"",
                                        "port = '80",
                                        "port =",
                                        "port",
                                        "= 80",
                                        "=",
                                        "==",
                                        "url = http://127.0.0.1",
                                        "url = \"unterminated",
                                        "url = ;comment",
                                        "url = a \\",
                                        "url = \"a\\\"b\"",
                                        "log = /nonexistent/folder/x.log",
                                        "log = ",
                                        "log = kel.log",
                                        "; comment",
                                        "# comment",
                                        "\\",
                                        "a = b \\",
                                        "\t[web]\t",
                                        "port\t=\t80",
                                        "port = 80\r",
                                        "portal:log = x",
                                        "web:port = 1",
                                        ":=:",
                                        "[web:port]",
                                        "\xff\xfe\x80",
                                        "[\xc3\xa9]",
                                        "url = \xc3\xa9\xe2\x82\xac"};
    const int count = int(sizeof lines / sizeof lines[0]);
    // One even draw over the fixed lines and six generated shapes. The 6 must match the cases
    // below, with default as the sixth; an added case is not reached until the number grows.
    const int choice = pick(count + 6);
    if (choice < count)
        return QByteArray(lines[choice]);
    switch (choice - count) {
    case 0:
        // Values of 900 to 1299 characters, on a key the launcher's settings know.
        return "log = " + QByteArray(900 + pick(400), 'l');
    case 1:
        return QByteArray(1 + pick(6000), 'x');
    case 2:
        return "[" + QByteArray(500 + pick(3000), 's') + "]";
    case 3:
        // The explicit length 9 keeps the zero byte and the b after it: "url = a" is 7 bytes, plus
        // those two.
        return QByteArray("url = a\0b", 9);
    case 4: {
        QByteArray many;
        // Up to 2000 lines share 50 key names, k0 to k49. From 51 lines on at least one key must
        // repeat, so both long sections and repeated keys are covered.
        const int keys = 1 + pick(2000);
        for (int i = 0; i < keys; ++i)
            many += "k" + QByteArray::number(pick(50)) + " = v" + QByteArray::number(i) + "\n";
        return many;
    }
    default: {
        QByteArray continued = "url = a";
        // One value continued over up to 40 further lines by a backslash before each line break. A
        // piece may have length 0, which makes an empty continuation line.
        const int parts = 1 + pick(40);
        for (int i = 0; i < parts; ++i)
            continued += " \\\n" + QByteArray(pick(100), 'c');
        return continued;
    }
    }
}

QByteArray IniInput(QRandomGenerator& rng, QString* how)
{
    static const QByteArray wellFormed = "[portal]\nlog = kel.log\n[web]\n"
                                         "url = http://127.0.0.1\nport = 8080\n";
    QByteArray text;
    // A third of the inputs start from the good text, and half of all inputs are damaged
    // afterwards. About one in six is thus the good file unchanged, which keeps the ordinary path
    // in the run.
    if (rng.bounded(3u) == 0) {
        text = wellFormed;
        *how = QStringLiteral("well-formed");
    } else {
        // Chosen once per input, so the generated lines of one file share the same line ending.
        const QByteArray newline = rng.bounded(4u) == 0 ? "\r\n" : "\n";
        // Gives 0 to 13 lines; 0 is the empty configuration file.
        const int lines = int(rng.bounded(14u));
        for (int i = 0; i < lines; ++i)
            text += IniLine(rng) + newline;
        *how = QStringLiteral("%1 generated lines").arg(lines);
    }
    if (rng.bounded(2u) == 0) {
        QString damage;
        text = Mutate::Damage(text, rng, 3, &damage);
        *how += QStringLiteral(", damaged: ") + damage;
    }
    return text;
}

// Runs check on count inputs of one kind; input i comes from its own seed,
// so a failing case is rebuilt by its number alone.
void ForEachInput(int count, quint32 offset,
                  const std::function<QByteArray(QRandomGenerator&, QString*)>& make,
                  const std::function<void(const QByteArray&, const QString&)>& check)
{
    for (int i = 0; i < count; ++i) {
        // Input 7 of the markers has the seed kSeed + 2007. The offsets lie 1000 apart and no kind
        // runs more than 300 inputs, so the ranges do not overlap, and libraries and gameLists get
        // different inputs from the same maker. A count above 1000 would break that.
        QRandomGenerator rng(kSeed + offset + quint32(i));
        QString how;
        const QByteArray input = make(rng, &how);
        check(input, QStringLiteral("input %1 (%2)").arg(i).arg(how));
        // A failing QVERIFY2 inside check returns only from that lambda. Without this test the
        // loop would go on and report further inputs after the first failure.
        if (QTest::currentTestFailed())
            return;
    }
}

// "CREATE VIEW name AS" a query over an endless recursion, with columns.
QString EndlessView(const QString& name, const QString& columns)
{
    // Creating the view costs nothing; the recursion runs only when a reader selects from it. The
    // columns may use n, the row number. Both arguments go in with one arg call, so a percent sign
    // inside the first is not taken for the second's place.
    return QStringLiteral("CREATE VIEW %1 AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL "
                          "SELECT n+1 FROM r) SELECT %2 FROM r")
        .arg(name, columns);
}

// The same column names as in the real games table below, so a reader that looked only at columns
// would take the view for the table.
const QString kGamesColumns = QStringLiteral(
    "'T' AS title, 'U1' AS uuid, 'nick' AS nickname, x'' AS icon, '' AS description, "
    "1 AS kel_major_version, 0 AS kel_minor_version");
const QString kGamesTable = QStringLiteral(
    "CREATE TABLE games (title TEXT, uuid TEXT, nickname TEXT, icon BLOB, description BLOB, "
    "kel_major_version INTEGER, kel_minor_version INTEGER)");
const QString kGameRow = QStringLiteral("INSERT INTO games VALUES ('T','U1','nick',x'','',1,0)");
const QString kFilesTable =
    QStringLiteral("CREATE TABLE files (filepath TEXT, crc TEXT, size INTEGER, platform INTEGER)");

// What the readers make of the files in the working directory, from a
// thread of their own so that a reader that hangs fails the test instead of
// holding it: "games=<listed> installed=<n> clients=<queued> files=<queued>
// editable=<n>".
QString ReadEverything()
{
    // Written by the reader thread and read here only after wait has returned, so it needs no
    // lock. It is declared before the thread object and therefore outlives it.
    QString summary;
    std::unique_ptr<QThread> reader(QThread::create([&summary] {
        const QList<GameInfo> games = GameLibrary::BuildGameList();
        const GameInfo game = TestDb::Game();
        // Read in Patch mode because editable entries are expected only there; the manifests test
        // checks that Download mode yields none.
        const QList<DownloadItem> files = Manifest::ReadGameFiles(game, kBase, DownloadMode::Patch);
        qsizetype editable = 0;
        for (const DownloadItem& item : files)
            editable += item.editable ? 1 : 0;
        // The intact files laid out by hostileTables would give "games=1 installed=1 clients=1
        // files=1 editable=1". A row's expected text differs from that only where its replaced
        // file matters.
        summary = QStringLiteral("games=%1 installed=%2 clients=%3 files=%4 editable=%5")
                      .arg(games.size())
                      .arg(GameLibrary::IsInstalled(game) ? 1 : 0)
                      .arg(ClientItems::ReadClientItems(game, kBase).size())
                      .arg(files.size())
                      .arg(editable);
    }));
    reader->start();
    // A reader that hangs cannot be stopped from outside: end the whole
    // test run rather than wait for the suite's time-out.
    if (!reader->wait(QDeadlineTimer(30000)))
        qFatal("the readers did not return within 30 s");
    return summary;
}

// What the marker file says when opened in place: its first settings row
// names uuid, letter case ignored.
bool FileNamesGame(const QString& path, const QString& uuid)
{
    // A second opinion for the markers test, reached without IsInstalled. The handle goes out of
    // scope on return and must take its connection along, because the caller checks for leftover
    // connections right afterwards. The query is declared later, so it is destroyed first.
    SqliteHandle marker(path, QStringLiteral("REFERENCE"));
    if (!marker.hasTable(QStringLiteral("settings")))
        return false;
    QSqlQuery query(marker.database());
    // Only the first row decides: 'U2' followed by 'U1' does not name U1, while a first row 'u1'
    // does.
    const bool found = query.exec(QStringLiteral("SELECT uuid FROM settings")) && query.next() &&
                       query.value(0).toString().compare(uuid, Qt::CaseInsensitive) == 0;
    // A matching row is not enough by itself. If the handle does not accept the query as
    // successful, the answer is no, even though the uuid was read.
    return marker.succeeded(query) && found;
}

} // namespace

// The database tests share one pattern: write an input in place, run the real reader, check what
// it hands on, then check that no connection is left and that the file still has the same bytes.
// The counters prove that the whole set ran and, for the single-reader tests, that enough inputs
// got past the first checks.
class TestFuzzInputs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Qt's SQL layer warns about every connection it replaces or still
        // sees in use; hundreds of inputs would bury the test output.
        QLoggingCategory::setFilterRules(QStringLiteral("qt.*=false"));
    }

    void settingsFiles()
    {
        ScopedWorkDir work;
        int inputs = 0, loaded = 0;
        ForEachInput(
            kInputsPerKind, 0, IniInput, [&](const QByteArray& input, const QString& what) {
                WriteRaw(QStringLiteral("kel_portal.ini"), input);
                PortalSettings settings;
                // Has to exist before LoadSettingsFile runs, since the test learns from the
                // printed text whether a file was loaded.
                OutputCapture output;
                const int result = LoadSettingsFile("kel_portal.ini", settings);
                const QByteArray printed = output.text();
                QVERIFY2(result == 0 || result == 1, qPrintable(what));
                // Either nothing is printed, or the output opens with this exact line, whatever
                // the file holds. No content of the file may come out ahead of it.
                QVERIFY2(printed.isEmpty() || printed.startsWith("Parsing kel_portal.ini\n"),
                         qPrintable(what));
                QCOMPARE(TestDb::ReadFile(QStringLiteral("kel_portal.ini"), {}), input);
                // Counts by the printed text and not by the result, so the figure in the log line
                // below means files the loader reported as being parsed.
                loaded += printed.isEmpty() ? 0 : 1;
                ++inputs;
            });
        QCOMPARE(inputs, kInputsPerKind);
        qInfo("%d configuration files: %d loaded", inputs, loaded);
    }

    // The library in the working directory: the game list with its
    // installed test, and each listed game's client files.
    void libraries()
    {
        ScopedWorkDir work;
        // Laid once for the whole run; the inputs replace only library.db, so the marker stays
        // good throughout.
        LayInstalledGame();
        int inputs = 0, withGames = 0, withClientFiles = 0;
        ForEachInput(
            kInputsPerKind, 1000, LibraryInput, [&](const QByteArray& input, const QString& what) {
                WriteRaw(QStringLiteral("library.db"), input);
                const QList<GameInfo> games = GameLibrary::BuildGameList();
                QVERIFY2(QSqlDatabase::connectionNames().isEmpty(), qPrintable(what));
                // Adds one per library, however many games it lists. The limit below therefore
                // speaks of inputs and not of rows.
                withGames += games.isEmpty() ? 0 : 1;
                bool clientFiles = false;
                // Four games at most are followed up, which bounds the work for a library that
                // lists many.
                for (const GameInfo& game : games.mid(0, 4)) {
                    QVERIFY2(GamePaths::IsUsable(game), qPrintable(what));
                    for (const DownloadItem& item : ClientItems::ReadClientItems(game, kBase)) {
                        // Client files are held to the uuid folder, not to the game's nickname
                        // folder below it. The manifests test asks more of game files, which must
                        // lie within the whole game folder.
                        QVERIFY2(Inside(item.localPath, game.uuid + QLatin1Char('/')),
                                 qPrintable(item.localPath + QStringLiteral(" from ") + what));
                        clientFiles = true;
                    }
                }
                withClientFiles += clientFiles ? 1 : 0;
                QVERIFY2(TestDb::ReadFile(QStringLiteral("library.db"), {}) == input,
                         qPrintable(what));
                ++inputs;
            });
        QCOMPARE(inputs, kInputsPerKind);
        qInfo("%d libraries: %d listed games, %d queued client files", inputs, withGames,
              withClientFiles);
        // The inputs must not all be turned away at the door: enough of them
        // have to reach the rows and the client step.
        QVERIFY2(withGames >= kInputsPerKind / 5, qPrintable(QString::number(withGames)));
        // A lower limit than for games, 15 of 300, because an input counts here only if a listed
        // game also finds usable client rows in the same file.
        QVERIFY2(withClientFiles >= kInputsPerKind / 20,
                 qPrintable(QString::number(withClientFiles)));
    }

    void markers()
    {
        ScopedWorkDir work;
        QDir().mkpath(QStringLiteral("U1/nick"));
        // The good marker is built under scratch, so the only marker in the game's folder is the
        // input being tested.
        TestDb::WriteMarker(QStringLiteral("scratch/game.kel"), {QStringLiteral("U1")});
        const QByteArray wellFormed = TestDb::ReadFile(QStringLiteral("scratch/game.kel"), {});
        const GameInfo game = TestDb::Game();
        int inputs = 0, installed = 0;
        ForEachInput(
            kInputsPerKind, 2000,
            [&](QRandomGenerator& rng, QString* how) {
                return DatabaseInput(rng, wellFormed,
                                     {{QStringLiteral("settings"), SettingsColumns()}}, how);
            },
            [&](const QByteArray& input, const QString& what) {
                WriteRaw(GamePaths::MarkerPath(game), input);
                const bool answer = GameLibrary::IsInstalled(game);
                // The installed test reads a copy of the marker in memory;
                // the file opened in place must say the same.
                QVERIFY2(answer == FileNamesGame(GamePaths::MarkerPath(game), game.uuid),
                         qPrintable(what));
                installed += answer ? 1 : 0;
                QVERIFY2(QSqlDatabase::connectionNames().isEmpty(), qPrintable(what));
                QVERIFY2(TestDb::ReadFile(GamePaths::MarkerPath(game), {}) == input,
                         qPrintable(what));
                ++inputs;
            });
        QCOMPARE(inputs, kInputsPerKind);
        qInfo("%d markers: %d counted as installed", inputs, installed);
        // At least 30 of 300 must count as installed. Otherwise the comparison with FileNamesGame
        // could pass with both sides just answering no.
        QVERIFY2(installed >= kInputsPerKind / 10, qPrintable(QString::number(installed)));
    }

    void manifests()
    {
        ScopedWorkDir work;
        TestDb::WriteManifest(QStringLiteral("scratch/patch.db"),
                              {{"data/a.pak", TestDb::Md5("abc"), 3, int(CurrentPlatform())},
                               {"game.kel", TestDb::Md5("m"), 1, int(CurrentPlatform())}},
                              {{"data/a.pak", int(CurrentPlatform())}});
        const QByteArray wellFormed = TestDb::ReadFile(QStringLiteral("scratch/patch.db"), {});
        const GameInfo game = TestDb::Game();
        // The slash at the end is what Inside relies on to tell this folder from another whose
        // name merely begins the same way.
        const QString folder = GamePaths::GameFolder(game) + QLatin1Char('/');
        int inputs = 0, withFiles = 0;
        ForEachInput(
            kInputsPerKind, 3000,
            [&](QRandomGenerator& rng, QString* how) {
                return DatabaseInput(rng, wellFormed,
                                     {{QStringLiteral("files"), FilesColumns()},
                                      {QStringLiteral("editable"), EditableColumns()}},
                                     how);
            },
            [&](const QByteArray& input, const QString& what) {
                WriteRaw(GamePaths::ManifestPath(game), input);
                bool files = false;
                // Both modes read the same file without writing it again, so the second pass also
                // shows that the first left it readable.
                for (DownloadMode mode : {DownloadMode::Patch, DownloadMode::Download}) {
                    for (const DownloadItem& item : Manifest::ReadGameFiles(game, kBase, mode)) {
                        QVERIFY2(Inside(item.localPath, folder),
                                 qPrintable(item.localPath + QStringLiteral(" from ") + what));
                        // On the server, game files are addressed by nickname alone, while the
                        // local path checked above starts with the game's folder.
                        QVERIFY2(item.url.startsWith(kBase + QStringLiteral("/nick/")),
                                 qPrintable(what));
                        // In Download mode no entry may be marked editable, even when the editable
                        // table lists it.
                        QVERIFY2(mode == DownloadMode::Patch || !item.editable, qPrintable(what));
                        files = true;
                    }
                    QVERIFY2(QSqlDatabase::connectionNames().isEmpty(), qPrintable(what));
                }
                withFiles += files ? 1 : 0;
                QVERIFY2(TestDb::ReadFile(GamePaths::ManifestPath(game), {}) == input,
                         qPrintable(what));
                ++inputs;
            });
        QCOMPARE(inputs, kInputsPerKind);
        qInfo("%d manifests: %d queued game files", inputs, withFiles);
        // At least 60 of 300 manifests must yield a file, in either mode, so that the path checks
        // in the loop really get rows to work on.
        QVERIFY2(withFiles >= kInputsPerKind / 5, qPrintable(QString::number(withFiles)));
    }

    // Tables the launcher reads, defined by a hostile server as views over
    // an endless recursion. Nothing may hang: the file counts as unreadable
    // (or, for the optional editable list, as empty), the reason is logged,
    // and the other files are read as usual.
    void hostileTables_data()
    {
        // The columns are the file to replace, the statements that build its replacement, the
        // expected text from ReadEverything, and the start of the expected log message. An empty
        // message means the log is not checked.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("sql");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("logged");
        // clients=0 too, because the whole library.db is replaced and the new one has no clients
        // at all. installed=1 stays, since ReadEverything asks about a fixed game and not about
        // the ones listed.
        QTest::newRow("games in library.db")
            << QStringLiteral("library.db") << QStringList{EndlessView("games", kGamesColumns)}
            << QStringLiteral("games=0 installed=1 clients=0 files=1 editable=1")
            << QStringLiteral("Failed to read game library: library.db: it has no table games");
        // Needs a real games table with a row, so that the list is read as usual and only the
        // clients step meets a view.
        QTest::newRow("clients in library.db")
            << QStringLiteral("library.db")
            << QStringList{kGamesTable, kGameRow,
                           EndlessView("clients", QStringLiteral("'c' AS name, 'c/f' AS "
                                                                 "filepath, '' AS crc, 1 AS size"))}
            << QStringLiteral("games=1 installed=1 clients=0 files=1 editable=1")
            << QStringLiteral("Failed to read client files: library.db: it has no table clients");
        QTest::newRow("settings in game.kel")
            << QStringLiteral("U1/nick/game.kel")
            << QStringList{EndlessView("settings", QStringLiteral("'U1' AS uuid"))}
            << QStringLiteral("games=1 installed=0 clients=1 files=1 editable=1")
            << QStringLiteral(
                   "Failed to read game marker: U1/nick/game.kel: it has no table settings");
        // Each row of the view has a path of its own, a1, a2 and so on, so a reader that accepted
        // it would collect new files without end. editable drops to 0 because there is no file
        // left to carry the mark.
        QTest::newRow("files in patch.db")
            << QStringLiteral("U1/nick/patch.db")
            << QStringList{EndlessView("files",
                                       QStringLiteral("'a'||n AS filepath, '' AS crc, 1 AS size, "
                                                      "%1 AS platform")
                                           .arg(kPlatform))}
            << QStringLiteral("games=1 installed=1 clients=1 files=0 editable=0")
            << QStringLiteral(
                   "Failed to read game manifest: U1/nick/patch.db: it has no table files");
        // The files table is real and holds the path that the editable view names. The file must
        // still be queued, only without the mark, and since the list is optional no message is
        // expected.
        QTest::newRow("editable in patch.db")
            << QStringLiteral("U1/nick/patch.db")
            << QStringList{kFilesTable,
                           QStringLiteral("INSERT INTO files VALUES ('data/a.pak','',1,%1)")
                               .arg(kPlatform),
                           EndlessView("editable", QStringLiteral("'data/a.pak' AS filepath, "
                                                                  "%1 AS platform")
                                                       .arg(kPlatform))}
            << QStringLiteral("games=1 installed=1 clients=1 files=1 editable=0") << QString();
    }
    void hostileTables()
    {
        QFETCH(QString, file);
        QFETCH(QStringList, sql);
        QFETCH(QString, summary);
        QFETCH(QString, logged);
        ScopedWorkDir work;
        // A well-formed installed game, then one of its files replaced.
        TestDb::WriteLibrary(
            QStringLiteral("library.db"), {{"Game", "U1", "nick", QVariant(), "", 1, 0}},
            {{kClient, kClient + QStringLiteral("/kel_client"), TestDb::Md5("a"), 1}});
        LayInstalledGame();
        TestDb::WriteManifest(GamePaths::ManifestPath(TestDb::Game()),
                              {{"data/a.pak", TestDb::Md5("abc"), 3, int(CurrentPlatform())}},
                              {{"data/a.pak", int(CurrentPlatform())}});
        // The good file has to go first, so that the statements start from an empty database; the
        // name of each view already belongs to a table in the old one.
        QFile::remove(file);
        TestDb::WriteSql(file, sql);
        const QByteArray written = TestDb::ReadFile(file);

        QCOMPARE(ReadEverything(), summary);
        QCOMPARE(QSqlDatabase::connectionNames(), QStringList());
        QCOMPARE(TestDb::ReadFile(file), written);
        const QString log = QString::fromLocal8Bit(TestDb::ReadFile(QStringLiteral("kel.log"), {}));
        // The "] " is what stands before the text in a log line, so the message must match from
        // its very beginning. A longer message that merely contains these words further on does
        // not pass.
        if (!logged.isEmpty())
            QVERIFY2(log.contains(QStringLiteral("] ") + logged), qPrintable(log));

        // The window's list builder on the same files: no hang, and the
        // tiles the readers promise.
        WindowFixture window;
        QVERIFY(window.open(false));
        // The number of tiles depends only on the list of games. In the settings row the game is
        // not installed but still listed, so it keeps its tile.
        QCOMPARE(window->findChildren<GameEntry*>().size(),
                 summary.startsWith(QStringLiteral("games=0")) ? 0 : 1);
    }

    // The window's list builder on damaged libraries: every usable game
    // becomes a tile, its icon decoded from whatever bytes the row holds.
    void gameLists()
    {
        ScopedWorkDir work;
        LayInstalledGame();
        // Declared before the window, which gets a pointer to it, so the settings are destroyed
        // after the window.
        PortalSettings settings;
        // One window takes all 40 inputs in turn, so each rebuild also has to clear away the tiles
        // of the library before it; leftovers would upset the counts below.
        MainWindow window(&settings);
        int inputs = 0;
        ForEachInput(
            kWindowInputs, 4000, LibraryInput, [&](const QByteArray& input, const QString& what) {
                WriteRaw(QStringLiteral("library.db"), input);
                // The reader's own answer for the same file is the yardstick. Whether that list is
                // right is the business of the libraries test; here only the window's handling of
                // it is checked.
                const qsizetype expected = GameLibrary::BuildGameList().size();
                QVERIFY2(WindowFixture::Rebuild(window), qPrintable(what));
                // Only the sum is fixed. Which of the two lists a game goes into depends on its
                // marker, and the generated uuids and nicknames differ in that.
                QVERIFY2(window.installedList()->count() + window.availableList()->count() ==
                             expected,
                         qPrintable(what));
                // The tiles in view are made from whatever bytes their rows hold.
                QVERIFY2(window.findChildren<GameEntry*>().isEmpty() == (expected == 0),
                         qPrintable(what));
                ++inputs;
            });
        QCOMPARE(inputs, kWindowInputs);
    }
};

QTEST_MAIN(TestFuzzInputs)
#include "tst_fuzzinputs.moc"
