// kel_publish, run as a process: the tree it writes, what it refuses, and
// what an update touches.
#include "support/publishtools.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace PublishTools;

using Setup = std::function<void(const QString& source)>;
Q_DECLARE_METATYPE(Setup)

namespace {

const QString kAlphaUuid = QStringLiteral("0a1b2c3d-alpha");
const QString kBetaUuid = QStringLiteral("0a1b2c3d-beta");

// A valid content folder: game alpha on linux and mac with an icon, a
// description and an editable pattern; game beta with a marker of its own;
// one client build.
void writeSource(const QString& source)
{
    WriteGameIni(source, QStringLiteral("alpha"),
                 {QStringLiteral("title = Alpha Game"), QStringLiteral("uuid = ") + kAlphaUuid,
                  QStringLiteral("description = about.txt"), QStringLiteral("icon = art/icon.png"),
                  QStringLiteral("major = 2"), QStringLiteral("minor = 5"),
                  QStringLiteral("platforms = linux, mac"),
                  QStringLiteral("editable = config/*.cfg")});
    WriteFile(source + "/games/alpha/about.txt", "First line\n  second line\n");
    WriteFile(source + "/games/alpha/art/icon.png", QByteArray("\x89PNG\r\n\x1a\n\0icon", 13));
    WriteFile(source + "/games/alpha/files/data/a.txt", "alpha data");
    WriteFile(source + "/games/alpha/files/data/b.bin", QByteArray(3000, 'b'));
    WriteFile(source + "/games/alpha/files/config/user.cfg", "volume=3");
    WriteFile(source + "/games/alpha/files/config/deep/other.cfg", "not editable");

    WriteGameIni(source, QStringLiteral("beta"),
                 {QStringLiteral("title = Beta"), QStringLiteral("uuid = ") + kBetaUuid});
    WriteFile(source + "/games/beta/files/readme.txt", "beta");

    WriteFile(source + "/clients/client_linux_2_5/kel_client", "client program");
    WriteFile(source + "/clients/client_linux_2_5/lib/libengine.so", "engine");
}

// beta's own marker, written by the tool itself from another source.
QByteArray markerFor(const QString& uuid)
{
    QTemporaryDir scratch;
    const QString source = scratch.filePath(QStringLiteral("source"));
    WriteGameIni(source, QStringLiteral("m"),
                 {QStringLiteral("title = M"), QStringLiteral("uuid = ") + uuid});
    QDir().mkpath(source + QStringLiteral("/games/m/files"));
    const Run run = Publish(source, scratch.filePath(QStringLiteral("out")));
    QFile marker(scratch.filePath(QStringLiteral("out/m/game.kel")));
    if (run.exitCode != 0 || !marker.open(QIODevice::ReadOnly))
        qFatal("could not make a marker: %s", qPrintable(run.err));
    return marker.readAll();
}

quint64 inode(const QString& path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

QStringList temporaryLeftovers(const QString& output)
{
    QStringList found;
    for (const QString& path : Snapshot(output).keys()) {
        if (path.contains(QLatin1String(".kel_publish-")))
            found << path;
    }
    return found;
}

void link(const QString& target, const QString& at)
{
    QDir().mkpath(QFileInfo(at).path());
    if (!QFile::link(target, at))
        qFatal("could not link %s", qPrintable(at));
}

} // namespace

class TestPublish : public QObject
{
    Q_OBJECT

private slots:
    void writesLibraryManifestsAndFiles();
    void rejectsBadSource_data();
    void rejectsBadSource();
    void refusesOutputItDidNotWrite();
    void updateCopiesOnlyChangedFiles();
    void fileAndFolderMaySwapPlaces();
};

void TestPublish::writesLibraryManifestsAndFiles()
{
    ScopedWorkDir work;
    const QString source = work.filePath("source");
    const QString output = work.filePath("output");
    writeSource(source);
    const QByteArray betaMarker = markerFor(kBetaUuid.toUpper());
    WriteFile(source + "/games/beta/files/game.kel", betaMarker);
    // A link that stays inside SOURCE is published as the file it names.
    link(source + "/games/alpha/files/data/a.txt", source + "/games/alpha/files/linked.txt");

    const Run run = Publish(source, output);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains("10/10 files, 19448/19448 bytes done"), qPrintable(run.out));

    const QString library = output + "/library.db";
    QCOMPARE(QueryRows(library, "SELECT title, uuid, nickname, kel_major_version, "
                                "kel_minor_version, typeof(icon), typeof(description) "
                                "FROM games ORDER BY nickname"),
             QStringList({"Alpha Game|" + kAlphaUuid + "|alpha|2|5|blob|blob",
                          "Beta|" + kBetaUuid + "|beta|1|0|blob|blob"}));
    QCOMPARE(QueryRows(library, "SELECT hex(icon), description FROM games WHERE nickname='alpha'"),
             QStringList(
                 QString::fromLatin1(QByteArray("\x89PNG\r\n\x1a\n\0icon", 13).toHex().toUpper()) +
                 "|First line\n  second line\n"));
    QCOMPARE(QueryRows(library, "SELECT name, filepath, crc, size FROM clients ORDER BY filepath"),
             QStringList(
                 {"client_linux_2_5|client_linux_2_5/kel_client|" + Md5("client program") + "|14",
                  "client_linux_2_5|client_linux_2_5/lib/libengine.so|" + Md5("engine") + "|6"}));

    // One files row per file and platform, the generated marker included.
    const QString manifest = output + "/alpha/patch.db";
    const QStringList files = QueryRows(manifest, "SELECT filepath, crc, size, platform FROM files "
                                                  "ORDER BY platform, filepath");
    QCOMPARE(files.size(), 12);
    QCOMPARE(files.first(), "config/deep/other.cfg|" + Md5("not editable") + "|12|2");
    QVERIFY(files.contains("data/b.bin|" + Md5(QByteArray(3000, 'b')) + "|3000|3"));
    QVERIFY(files.contains("linked.txt|" + Md5("alpha data") + "|10|2"));
    QFile generated(output + "/alpha/game.kel");
    QVERIFY(generated.open(QIODevice::ReadOnly));
    QVERIFY(files.contains("game.kel|" + Md5(generated.readAll()) + "|" +
                           QString::number(generated.size()) + "|3"));
    QCOMPARE(QueryRows(output + "/alpha/game.kel", "SELECT uuid FROM settings"),
             QStringList(kAlphaUuid));
    // "*" does not reach into subfolders.
    QCOMPARE(QueryRows(manifest, "SELECT filepath, platform FROM editable ORDER BY platform"),
             QStringList({"config/user.cfg|2", "config/user.cfg|3"}));

    // beta keeps the marker of its source, on all three platforms by default.
    QCOMPARE(
        QueryRows(output + "/beta/patch.db",
                  "SELECT filepath, crc, platform FROM files WHERE filepath='game.kel'"),
        QStringList({"game.kel|" + Md5(betaMarker) + "|1", "game.kel|" + Md5(betaMarker) + "|2",
                     "game.kel|" + Md5(betaMarker) + "|3"}));

    const QMap<QString, QByteArray> tree = Snapshot(output);
    QCOMPARE(tree.value("alpha/data/b.bin"), QByteArray(3000, 'b'));
    QCOMPARE(tree.value("alpha/linked.txt"), QByteArray("alpha data"));
    QCOMPARE(tree.value("beta/game.kel"), betaMarker);
    QCOMPARE(tree.value("client_linux_2_5/lib/libengine.so"), QByteArray("engine"));
    QVERIFY(!tree.contains("alpha/about.txt"));
    QCOMPARE(temporaryLeftovers(output), QStringList());
}

void TestPublish::rejectsBadSource_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("file");    // the message names this path
    QTest::addColumn<QString>("problem"); // and says this

    auto ini = [](const QStringList& lines) {
        return Setup([lines](const QString& source) {
            WriteGameIni(source, QStringLiteral("alpha"), lines);
        });
    };
    const QString uuid = QStringLiteral("uuid = ") + kAlphaUuid;
    const QString title = QStringLiteral("title = Alpha Game");

    QTest::newRow("missing uuid") << ini({title}) << "games/alpha/game.ini"
                                  << "has no uuid";
    QTest::newRow("missing title") << ini({uuid}) << "games/alpha/game.ini"
                                   << "has no title";
    QTest::newRow("duplicate uuid, other case") << Setup([](const QString& source) {
        WriteGameIni(source, "gamma", {"title = G", "uuid = " + kAlphaUuid.toUpper()});
        WriteFile(source + "/games/gamma/files/x", "x");
    }) << "games/gamma/game.ini"
                                                << "is also used by";
    QTest::newRow("uuid with a slash") << ini({title, "uuid = a/b"}) << "games/alpha/game.ini"
                                       << "not a plain folder name";
    QTest::newRow("uuid ..") << ini({title, "uuid = .."}) << "games/alpha/game.ini"
                             << "not a plain folder name";
    QTest::newRow("nickname with #") << Setup([](const QString& source) {
        WriteGameIni(source, "bad#nick", {"title = B", "uuid = u-bad"});
        WriteFile(source + "/games/bad#nick/files/x", "x");
    }) << "games/bad#nick"
                                     << "not a plain folder name";
    QTest::newRow("nickname of a client build") << Setup([](const QString& source) {
        WriteGameIni(source, "client_linux_1_0", {"title = B", "uuid = u-client"});
        WriteFile(source + "/games/client_linux_1_0/files/x", "x");
    }) << "games/client_linux_1_0"
                                                << "not a plain folder name";
    QTest::newRow("file path with ..") << Setup([](const QString& source) {
        WriteFile(source + "/games/alpha/files/..\\escape.txt", "x");
    }) << "games/alpha/files/..\\escape.txt"
                                       << "\"..\"";
    QTest::newRow("icon path with ..")
        << ini({title, uuid, "icon = ../../outside.png"}) << "games/alpha/game.ini"
        << "\"..\"";
    QTest::newRow("editable pattern with ..")
        << ini({title, uuid, "editable = ../*.cfg"}) << "games/alpha/game.ini"
        << "\"..\"";
    QTest::newRow("file link leaving SOURCE") << Setup([](const QString& source) {
        WriteFile(source + "/../secret.txt", "secret");
        link(source + "/../secret.txt", source + "/games/alpha/files/evil.txt");
    }) << "games/alpha/files/evil.txt"
                                              << "leaves SOURCE";
    QTest::newRow("folder link leaving SOURCE") << Setup([](const QString& source) {
        link(QDir::tempPath(), source + "/games/alpha/files/data/tmp");
    }) << "games/alpha/files/data/tmp"
                                                << "leaves SOURCE";
    QTest::newRow("icon link leaving SOURCE") << Setup([](const QString& source) {
        WriteFile(source + "/../outside.png", "png");
        QFile::remove(source + "/games/alpha/art/icon.png");
        link(source + "/../outside.png", source + "/games/alpha/art/icon.png");
    }) << "games/alpha/art/icon.png"
                                              << "leaves SOURCE";
    QTest::newRow("broken link") << Setup([](const QString& source) {
        link(source + "/nothing-here", source + "/games/alpha/files/dangling");
    }) << "games/alpha/files/dangling"
                                 << "broken link";
    QTest::newRow("link loop") << Setup([](const QString& source) {
        link(source + "/games/alpha/files", source + "/games/alpha/files/data/again");
    }) << "games/alpha/files/data/again"
                               << "loops";
    QTest::newRow("client folder without minor") << Setup([](const QString& source) {
        WriteFile(source + "/clients/client_linux_1/x", "x");
    }) << "clients/client_linux_1"
                                                 << "is not named client_";
    QTest::newRow("client folder with a leading zero") << Setup([](const QString& source) {
        WriteFile(source + "/clients/client_linux_01_0/x", "x");
    }) << "clients/client_linux_01_0"
                                                       << "is not named client_";
    QTest::newRow("client folder of an unknown platform") << Setup([](const QString& source) {
        WriteFile(source + "/clients/client_beos_1_0/x", "x");
    }) << "clients/client_beos_1_0"
                                                          << "is not named client_";
    QTest::newRow("icon that is a folder") << Setup([](const QString& source) {
        QFile::remove(source + "/games/alpha/art/icon.png");
        QDir().mkpath(source + "/games/alpha/art/icon.png");
    }) << "games/alpha/art/icon.png"
                                           << "is not a file";
    QTest::newRow("missing description")
        << ini({title, uuid, "description = gone.txt"}) << "games/alpha/gone.txt"
        << "does not exist";
    QTest::newRow("unreadable file") << Setup([](const QString& source) {
        const QString path = source + "/games/alpha/files/locked.txt";
        WriteFile(path, "locked");
        QFile::setPermissions(path, QFileDevice::Permissions());
    }) << "games/alpha/files/locked.txt"
                                     << "cannot be read";
    QTest::newRow("marker naming another game") << Setup([](const QString& source) {
        WriteFile(source + "/games/alpha/files/game.kel", markerFor("someone-else"));
    }) << "games/alpha/files/game.kel"
                                                << "someone-else";
    QTest::newRow("file named like the manifest") << Setup([](const QString& source) {
        WriteFile(source + "/games/alpha/files/patch.db", "x");
    }) << "games/alpha/files/patch.db"
                                                  << "manifest";
    QTest::newRow("version not a number")
        << ini({title, uuid, "major = 1x"}) << "games/alpha/game.ini"
        << "major \"1x\"";
    QTest::newRow("unknown platform")
        << ini({title, uuid, "platforms = linux amiga"}) << "games/alpha/game.ini"
        << "\"amiga\"";
    QTest::newRow("no [game] section") << Setup([](const QString& source) {
        WriteFile(source + "/games/alpha/game.ini", "[other]\ntitle = x\n");
    }) << "games/alpha/game.ini"
                                       << "[game]";
    QTest::newRow("no files folder") << Setup([](const QString& source) {
        QDir(source + "/games/alpha/files").removeRecursively();
    }) << "games/alpha/files"
                                     << "is missing";
    QTest::newRow("no games folder")
        << Setup([](const QString& source) { QDir(source + "/games").removeRecursively(); })
        << "source/games"
        << "is missing";
}

void TestPublish::rejectsBadSource()
{
    QFETCH(Setup, setup);
    QFETCH(QString, file);
    QFETCH(QString, problem);
    if (QByteArray(QTest::currentDataTag()) == "unreadable file" && ::geteuid() == 0)
        QSKIP("permissions do not keep root from reading a file");

    ScopedWorkDir work;
    const QString source = work.filePath("source");
    const QString output = work.filePath("output");
    writeSource(source);
    QCOMPARE(Publish(source, output).exitCode, 0);
    const QMap<QString, QByteArray> before = Snapshot(output);

    setup(source);
    const Run run = Publish(source, output);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(file + ": ") && run.err.contains(problem), qPrintable(run.err));
    QVERIFY2(run.err.contains("nothing was published"), qPrintable(run.err));
    QVERIFY(Snapshot(output) == before);

    // A first publish into a folder that does not exist yet creates nothing.
    const Run fresh = Publish(source, work.filePath("fresh"));
    QCOMPARE(fresh.exitCode, 1);
    QVERIFY(!QFileInfo::exists(work.filePath("fresh")));
}

void TestPublish::refusesOutputItDidNotWrite()
{
    ScopedWorkDir work;
    const QString source = work.filePath("source");
    writeSource(source);

    // A folder with other content: nothing of it may be overwritten or removed.
    WriteFile(work.filePath("site/index.html"), "home page");
    const QMap<QString, QByteArray> site = Snapshot(work.filePath("site"));
    Run run = Publish(source, work.filePath("site"));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("holds no library.db"), qPrintable(run.err));
    QVERIFY(Snapshot(work.filePath("site")) == site);

    // OUTPUT inside SOURCE would publish itself the next time.
    const QMap<QString, QByteArray> content = Snapshot(source);
    run = Publish(source, source + "/published");
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("inside SOURCE"), qPrintable(run.err));
    QVERIFY(Snapshot(source) == content);
}

void TestPublish::updateCopiesOnlyChangedFiles()
{
    ScopedWorkDir work;
    const QString source = work.filePath("source");
    const QString output = work.filePath("output");
    writeSource(source);
    WriteFile(source + "/games/alpha/files/old/gone.txt", "old");
    QCOMPARE(Publish(source, output).exitCode, 0);
    // Files someone else put beside the published ones stay.
    WriteFile(output + "/index.html", "home page");
    WriteFile(output + "/alpha/notes.txt", "notes");

    // Republishing the same content copies nothing; the generated marker
    // comes out byte for byte the same.
    Run run = Publish(source, output);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(CopiedPaths(run.out), QStringList());

    const QMap<QString, QByteArray> before = Snapshot(output);
    QMap<QString, quint64> inodes;
    for (const QString& path : before.keys())
        inodes.insert(path, inode(output + "/" + path));

    // Same size, other content: only the digest tells them apart.
    WriteFile(source + "/games/alpha/files/data/a.txt", "ALPHA DATA");
    WriteFile(source + "/games/alpha/files/data/new.txt", "new");
    QDir(source + "/games/alpha/files/old").removeRecursively();
    QDir(source + "/clients/client_linux_2_5/lib").removeRecursively();

    run = Publish(source, output);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(CopiedPaths(run.out), QStringList({"alpha/data/a.txt", "alpha/data/new.txt"}));
    QVERIFY2(run.out.contains("2/2 files, 13/13 bytes done"), qPrintable(run.out));

    const QMap<QString, QByteArray> after = Snapshot(output);
    QCOMPARE(after.value("alpha/data/a.txt"), QByteArray("ALPHA DATA"));
    QCOMPARE(after.value("alpha/data/new.txt"), QByteArray("new"));
    for (const char* gone : {"alpha/old/gone.txt", "alpha/old", "client_linux_2_5/lib/libengine.so",
                             "client_linux_2_5/lib"})
        QVERIFY2(!after.contains(QString::fromLatin1(gone)), gone);
    QCOMPARE(after.value("index.html"), QByteArray("home page"));
    QCOMPARE(after.value("alpha/notes.txt"), QByteArray("notes"));

    // Untouched files are the very same files; the databases are new ones.
    for (const QString path :
         {"alpha/data/b.bin", "alpha/game.kel", "beta/readme.txt", "client_linux_2_5/kel_client"})
        QCOMPARE(inode(output + "/" + path), inodes.value(path));
    QVERIFY(inode(output + "/library.db") != inodes.value("library.db"));
    QVERIFY(inode(output + "/alpha/patch.db") != inodes.value("alpha/patch.db"));

    QCOMPARE(QueryRows(output + "/alpha/patch.db",
                       "SELECT crc FROM files WHERE filepath='data/a.txt' AND platform=2"),
             QStringList(Md5("ALPHA DATA")));
    QCOMPARE(QueryRows(output + "/alpha/patch.db",
                       "SELECT count(*) FROM files WHERE filepath LIKE 'old/%'"),
             QStringList("0"));
    QCOMPARE(QueryRows(output + "/library.db", "SELECT filepath FROM clients"),
             QStringList("client_linux_2_5/kel_client"));
    QCOMPARE(temporaryLeftovers(output), QStringList());

    // A game taken out of the library goes with its manifest and files.
    QDir(source + "/games/beta").removeRecursively();
    QCOMPARE(Publish(source, output).exitCode, 0);
    QVERIFY(!QFileInfo::exists(output + "/beta"));
    QCOMPARE(QueryRows(output + "/library.db", "SELECT nickname FROM games"), QStringList("alpha"));
}

void TestPublish::fileAndFolderMaySwapPlaces()
{
    ScopedWorkDir work;
    const QString source = work.filePath("source");
    const QString output = work.filePath("output");
    writeSource(source);
    WriteFile(source + "/games/beta/files/level", "a file first");
    QCOMPARE(Publish(source, output).exitCode, 0);

    QFile::remove(source + "/games/beta/files/level");
    WriteFile(source + "/games/beta/files/level/one.txt", "now a folder");
    Run run = Publish(source, output);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(Snapshot(output).value("beta/level/one.txt"), QByteArray("now a folder"));

    QDir(source + "/games/beta/files/level").removeRecursively();
    WriteFile(source + "/games/beta/files/level", "a file again");
    run = Publish(source, output);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(Snapshot(output).value("beta/level"), QByteArray("a file again"));
}

QTEST_GUILESS_MAIN(TestPublish)
#include "tst_publish.moc"
