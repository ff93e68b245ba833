// A run on a disk that is full: on a 1 MiB tmpfs the test mounts itself, a
// file that does not fit is reported with "Failed to save file " and its
// path, the previous version stays whole, and no temporary file remains.
// Mounting needs root; other users skip with the reason.
#include "base/diskspace.h"
#include "base/platform.h"
#include "base/programlog.h"
#include "download/chunker.h"
#include "download/chunkindex.h"
#include "download/digest.h"
#include "download/downloadrun.h"
#include "download/gamedownload.h"
#include "download/partialfiles.h"
#include "library/gamepaths.h"
#include "library/gamesizes.h"
#include "library/mainwindow.h"
#include "support/dialoglines.h"
#include "support/disktree.h"
#include "support/httpserver.h"
#include "support/portalprocess.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "tiles/gameentry.h"

#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>

#if defined(Q_OS_LINUX)
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace {

const int kRunTimeout = 20000;
const int kHere = int(CurrentPlatform());
const QString kFinished = QStringLiteral("Download finished.");

QStringList Lines(const QWidget& dialog)
{
    return DialogLines(dialog);
}

QString Sha256Of(const QByteArray& data)
{
    Digest digest(Digest::Algorithm::Sha256);
    digest.addData(data);
    return digest.hex();
}

// The bytes a user may still write below path (statvfs's f_bavail).
qint64 FreeForUser(const char* path)
{
#if defined(Q_OS_LINUX)
    struct statvfs info
    {
    };
    if (::statvfs(path, &info) != 0)
        qFatal("statvfs failed");
    return qint64(info.f_bavail) * qint64(info.f_frsize);
#else
    Q_UNUSED(path);
    return -1;
#endif
}

// A 1 MiB tmpfs on a folder of the test's working directory, made the
// working directory while it exists.
class SmallDisk
{
public:
    SmallDisk() : outside(QDir::currentPath())
    {
#if defined(Q_OS_LINUX)
        path = QDir::current().absoluteFilePath(QStringLiteral("small"));
        QDir().mkpath(path);
        if (::geteuid() != 0) {
            reason = "mounting a small tmpfs needs root";
            return;
        }
        if (::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, "size=1m") != 0) {
            reason = QByteArray("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted = true;
        QDir::setCurrent(path);
#else
        reason = "needs a Linux tmpfs";
#endif
    }
    ~SmallDisk()
    {
        QDir::setCurrent(outside);
#if defined(Q_OS_LINUX)
        if (mounted)
            ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
#endif
    }

    // Leaves about `bytes` free, with a file that takes the rest.
    void fillLeaving(qint64 bytes)
    {
#if defined(Q_OS_LINUX)
        struct statvfs info
        {
        };
        if (::statvfs(".", &info) != 0)
            qFatal("statvfs failed");
        const qint64 free = qint64(info.f_bavail) * qint64(info.f_frsize);
        if (free > bytes)
            TestDb::WriteFile(QStringLiteral("filler"), QByteArray(free - bytes, 'f'));
#else
        Q_UNUSED(bytes);
#endif
    }

    bool mounted = false;
    QByteArray reason;
    QString outside;

private:
    QString path;
};

// The program log goes outside the small disk while it exists: a line
// logged there would take the room the test measures.
class LogOutside
{
public:
    explicit LogOutside(const QString& folder)
        : savedLog(strProgramLog), savedEnabled(bLoggingEnabled)
    {
        strProgramLog = (folder + QStringLiteral("/kel.log")).toStdString();
        bLoggingEnabled = true;
    }
    ~LogOutside()
    {
        strProgramLog = savedLog;
        bLoggingEnabled = savedEnabled;
    }

private:
    std::string savedLog;
    bool savedEnabled;
};

struct DiskGame
{
    TestHttpServer server;
    PortalSettings settings;
    std::unique_ptr<MainWindow> window;
    GameInfo game;

    DiskGame()
    {
        settings.strWebUrl = "http://127.0.0.1";
        settings.nWebPort = server.port();
        window = std::make_unique<MainWindow>(&settings);
        game.title = QStringLiteral("Game");
        game.uuid = QStringLiteral("U1");
        game.nickname = QStringLiteral("nick");
    }
};

} // namespace

class TestDiskFull : public QObject
{
    Q_OBJECT

private slots:
    void fileDoesNotFit_data()
    {
        QTest::addColumn<QString>("target");  // the file that cannot be stored
        QTest::addColumn<qint64>("freeLeft"); // bytes left free before the run; -1: all
        QTest::addColumn<int>("size");        // size of its new version

        QTest::newRow("game file larger than the disk") << "nick/big.pak" << qint64(-1) << 1500000;
        QTest::newRow("game file on a nearly full disk")
            << "nick/big.pak" << qint64(64 * 1024) << 80000;
        QTest::newRow("manifest on a nearly full disk") << "nick/patch.db" << qint64(8 * 1024) << 0;
    }
    void fileDoesNotFit()
    {
        QFETCH(QString, target);
        QFETCH(qint64, freeLeft);
        QFETCH(int, size);
        ScopedWorkDir work;
        SmallDisk disk;
        if (!disk.mounted)
            QSKIP(disk.reason.constData());
        const LogOutside log(disk.outside);
        DiskGame fixture;
        // One file after the other: what follows a full disk is known.
        fixture.settings.nConnections = 1;

        // Installed: an old manifest listing an old big.pak and small.txt.
        const QByteArray oldBig = "old big";
        TestDb::WriteManifest(QStringLiteral("U1/nick/patch.db"),
                              {{"big.pak", TestDb::Md5(oldBig), oldBig.size(), kHere},
                               {"small.txt", TestDb::Md5("old small"), 9, kHere}});
        const QByteArray oldManifest = TestDb::ReadFile(QStringLiteral("U1/nick/patch.db"));
        TestDb::WriteFile(QStringLiteral("U1/nick/big.pak"), oldBig);
        TestDb::WriteFile(QStringLiteral("U1/nick/small.txt"), "old small");

        // Published: a new big.pak and small.txt; when the manifest is the
        // target it grows past the free space with rows of padding.
        const QByteArray newBig(qMax(size, 1), 'B');
        const QByteArray newSmall = "new small";
        QList<TestDb::FileRow> rows{{"big.pak", TestDb::Md5(newBig), newBig.size(), kHere},
                                    {"small.txt", TestDb::Md5(newSmall), newSmall.size(), kHere}};
        if (target == QLatin1String("nick/patch.db"))
            for (int i = 0; i < 600; ++i)
                rows.append({QStringLiteral("pad/%1/padding-of-a-long-name.txt").arg(i),
                             TestDb::Md5("x"), 1, kHere + 1});
        const QString outsideScratch = disk.outside + QStringLiteral("/patch.db");
        TestDb::WriteManifest(outsideScratch, rows);
        fixture.server.setFile(QStringLiteral("nick/patch.db"), [&] {
            QFile file(outsideScratch);
            file.open(QIODevice::ReadOnly);
            return file.readAll();
        }());
        // On the nearly full disk: two pieces of 40000 bytes, the second one
        // arriving alone; the first fits and the second does not.
        if (freeLeft >= 0)
            fixture.server.setPieces(QStringLiteral("nick/big.pak"), newBig, 40000, 50);
        else
            fixture.server.setFile(QStringLiteral("nick/big.pak"), newBig);
        fixture.server.setFile(QStringLiteral("nick/small.txt"), newSmall);
        if (freeLeft >= 0)
            disk.fillLeaving(freeLeft);

        auto* tile = new QWidget(fixture.window.get());
        auto dialog = std::make_unique<GameDownload>(&fixture.game, &fixture.settings,
                                                     DownloadMode::Patch, false, tile);
        QTRY_COMPARE_WITH_TIMEOUT(Lines(*dialog).value(Lines(*dialog).size() - 1), kFinished,
                                  kRunTimeout);
        const QStringList lines = Lines(*dialog);
        dialog.reset();

        QVERIFY2(lines.contains(QStringLiteral("Failed to save file ") + target),
                 qPrintable(lines.join('|')));
        QStringList names{"U1", "U1/nick", "U1/nick/big.pak", "U1/nick/patch.db",
                          "U1/nick/small.txt"};
        if (freeLeft >= 0)
            names << QStringLiteral("filler");
        // A run that stored its manifest changed the game: it is recorded as
        // incomplete until a run ends well.
        if (target != QLatin1String("nick/patch.db"))
            names << QStringLiteral("U1/kel_run.incomplete");
        names.sort();
        QCOMPARE(DiskTree::Snapshot(QStringLiteral(".")).keys(), names);
        if (target == QLatin1String("nick/patch.db")) {
            // Without this run's manifest no game file is fetched.
            QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/patch.db")), oldManifest);
            QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/big.pak")), oldBig);
            QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/small.txt")),
                     QByteArray("old small"));
        } else {
            QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/big.pak")), oldBig);
            // A full disk stops the run: the next file is not asked for.
            QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/small.txt")),
                     QByteArray("old small"));
            QCOMPARE(fixture.server.requestCount(QStringLiteral("nick/small.txt")), 0);
        }
    }

    // Before a file of 8 MiB or more the run looks at the free space: a
    // file that cannot fit stops the run before it is asked for, with the
    // room it still needs; a smaller one is fetched until the disk refuses,
    // and the short write is found to be a full disk, in the same words.
    void roomChecked_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("requests");
        QTest::newRow("just under 8 MiB") << (8 << 20) - 1 << 1;
        QTest::newRow("8 MiB") << (8 << 20) << 0;
    }
    void roomChecked()
    {
        QFETCH(int, size);
        QFETCH(int, requests);
        ScopedWorkDir work;
        SmallDisk disk;
        if (!disk.mounted)
            QSKIP(disk.reason.constData());
        const LogOutside log(disk.outside);
        TestHttpServer server;
        const QByteArray body(size, 's');
        const QString manifest = disk.outside + QStringLiteral("/patch.db");
        TestDb::WriteManifest(manifest, {{"big.pak", TestDb::Md5(body), size, kHere}});
        server.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile(manifest));
        server.setFile(QStringLiteral("nick/big.pak"), body);
        DownloadRun::Settings settings;
        settings.baseUrl = QStringLiteral("http://127.0.0.1");
        settings.port = server.port();
        GameInfo game;
        game.uuid = QStringLiteral("U1");
        game.nickname = QStringLiteral("nick");
        DownloadRun run(game, DownloadMode::Patch, settings);
        QSignalSpy finished(&run, &DownloadRun::finished);
        run.start();
        QVERIFY(finished.wait(kRunTimeout));
        QCOMPARE(server.requestCount(QStringLiteral("nick/big.pak")), requests);
        QCOMPARE(run.summary().failures.size(), 1);
        QCOMPARE(run.summary().failures.first().outcome, ItemOutcome::NotEnoughSpace);
        // A little over 7 of the 8 MiB are missing on a disk of 1 MiB,
        // rounded up.
        QCOMPARE(run.summary().failures.first().reason,
                 QStringLiteral("not enough space on the disk: 8 MiB more needed"));
        QCOMPARE(DiskTree::Snapshot(QStringLiteral(".")).keys(),
                 (QStringList{"U1", "U1/kel_run.incomplete", "U1/nick", "U1/nick/patch.db"}));
    }

    // A file brought up to date from its chunks is put together beside
    // the old one: before a chunk is asked for, the index's total must fit.
    void chunkedRoomChecked()
    {
        ScopedWorkDir work;
        SmallDisk disk;
        if (!disk.mounted)
            QSKIP(disk.reason.constData());
        const LogOutside log(disk.outside);
        QByteArray old(600 * 1024, Qt::Uninitialized);
        quint32 x = 7;
        for (char& c : old)
            c = char((x = x * 1103515245u + 12345u) >> 24);
        QByteArray published = old;
        published[old.size() / 2] = char(published[old.size() / 2] ^ 0x5a);
        TestDb::WriteFile(QStringLiteral("U1/nick/big.pak"), old);

        Chunker chunker;
        chunker.add(published);
        chunker.finish();
        const QList<Chunk> chunks = chunker.takeChunks();
        const QByteArray index = ChunkIndex::Write(chunks);
        const QString indexSha = Sha256Of(index);
        TestHttpServer server;
        for (const Chunk& c : chunks)
            server.setFile(GamePaths::ObjectServerPath(c.sha256),
                           published.mid(qsizetype(c.offset), qsizetype(c.length)));
        server.setFile(GamePaths::ObjectServerPath(indexSha), index);
        server.setFile(QStringLiteral("nick/big.pak"), published);
        const QString manifest = disk.outside + QStringLiteral("/patch.db");
        TestDb::WriteSql(manifest,
                         {"CREATE TABLE files (filepath TEXT, crc TEXT, size INTEGER, platform "
                          "INTEGER, chunks_sha256 TEXT)",
                          QStringLiteral("INSERT INTO files VALUES ('big.pak', '%1', %2, %3, '%4')")
                              .arg(TestDb::Md5(published))
                              .arg(published.size())
                              .arg(kHere)
                              .arg(indexSha)});
        server.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile(manifest));

        DownloadRun::Settings settings;
        settings.baseUrl = QStringLiteral("http://127.0.0.1");
        settings.port = server.port();
        DownloadRun run(TestDb::Game(), DownloadMode::Patch, settings);
        QSignalSpy finished(&run, &DownloadRun::finished);
        run.start();
        QVERIFY(finished.wait(kRunTimeout));
        QCOMPARE(run.summary().failures.size(), 1);
        QCOMPARE(run.summary().failures.first().outcome, ItemOutcome::NotEnoughSpace);
        QVERIFY2(run.summary().failures.first().reason.startsWith(
                     QStringLiteral("not enough space on the disk: ")),
                 qPrintable(run.summary().failures.first().reason));
        // The index was read; no chunk and not the whole file was asked for.
        QCOMPARE(server.requestCount(GamePaths::ObjectServerPath(indexSha)), 1);
        for (const Chunk& c : chunks)
            QCOMPARE(server.requestCount(GamePaths::ObjectServerPath(c.sha256)), 0);
        QCOMPARE(server.requestCount(QStringLiteral("nick/big.pak")), 0);
        QVERIFY(TestDb::ReadFile(QStringLiteral("U1/nick/big.pak")) == old);
        QVERIFY(!QFileInfo::exists(PartialFiles::PartialPath(QStringLiteral("U1/nick/big.pak"))));
    }

    // Whether a download fits: the download size less what the game's
    // folder holds, against the room left to the launcher where it goes.
    // The window's question and an unattended run both ask this.
    void roomForDownload_data()
    {
        QTest::addColumn<qint64>("overFree"); // download size minus the free bytes
        QTest::addColumn<qint64>("held");     // bytes the game's folder holds already
        QTest::addColumn<qint64>("missing");
        QTest::newRow("4 KiB less than free") << qint64(-4096) << qint64(0) << qint64(0);
        QTest::newRow("exactly the free bytes") << qint64(0) << qint64(0) << qint64(0);
        QTest::newRow("one byte more") << qint64(1) << qint64(0) << qint64(1);
        QTest::newRow("1 MiB more") << qint64(1 << 20) << qint64(0) << qint64(1 << 20);
        QTest::newRow("1 MiB more, 200 KiB of it there already")
            << qint64(1 << 20) << qint64(200 * 1024) << qint64(824 * 1024);
    }
    void roomForDownload()
    {
        QFETCH(qint64, overFree);
        QFETCH(qint64, held);
        QFETCH(qint64, missing);
        ScopedWorkDir work;
        SmallDisk disk;
        if (!disk.mounted)
            QSKIP(disk.reason.constData());
        GameInfo game = TestDb::Game();
        if (held > 0)
            TestDb::WriteFile(QStringLiteral("U1/nick/part.pak"), QByteArray(held, 'h'));
        const qint64 free = FreeForUser(".");
        game.downloadBytes = free + overFree;
        const GameSizes::OnDisk onDisk = GameSizes::FolderBytes(GamePaths::RootFolder(game));
        const GameSizes::Room room = GameSizes::RoomFor(game, onDisk.bytes);
        QCOMPARE(room.free, free);
        QCOMPARE(room.missing, missing);
        QCOMPARE(room.fits(), missing == 0);
    }

    // The room left to the launcher leaves out what the system keeps for
    // its own user: on a disk with half its blocks reserved, the free
    // bytes are those a user may write (the statvfs figure).
    void freeBytesLeaveReservedOut()
    {
        ScopedWorkDir work;
#if defined(Q_OS_LINUX)
        if (::geteuid() != 0)
            QSKIP("mounting a disk image needs root");
        TestDb::WriteFile(QStringLiteral("disk.img"), QByteArray());
        QVERIFY(QFile::resize(QStringLiteral("disk.img"), 8 << 20));
        QProcess make;
        make.start(QStringLiteral("mke2fs"), {"-q", "-F", "-m", "50", "disk.img"});
        if (!make.waitForFinished(kRunTimeout) || make.exitCode() != 0)
            QSKIP("mke2fs is not available");
        QDir().mkpath(QStringLiteral("mnt"));
        QProcess mount;
        mount.start(QStringLiteral("mount"), {"-o", "loop", "disk.img", "mnt"});
        if (!mount.waitForFinished(kRunTimeout) || mount.exitCode() != 0)
            QSKIP(qPrintable("cannot mount a loop device: " + mount.readAllStandardError()));
        struct Unmount
        {
            ~Unmount() { ::umount2("mnt", MNT_DETACH); }
        } unmount;
        struct statvfs info
        {
        };
        QCOMPARE(::statvfs("mnt", &info), 0);
        QVERIFY(info.f_bfree > info.f_bavail); // blocks are reserved
        // From the deepest folder that exists, as a file's path is given.
        QCOMPARE(DiskSpace::FreeBytesFor(QStringLiteral("mnt/U1/nick/big.pak")),
                 qint64(info.f_bavail) * qint64(info.f_frsize));
#else
        QSKIP("needs Linux");
#endif
    }

    // An unattended run checks the room for the whole game before the
    // first byte, by the window's rule, and ends with a non-zero status
    // saying how much is missing, having written nothing of the game.
    void unattendedRunChecksRoomFirst()
    {
        ScopedWorkDir work;
        SmallDisk disk;
        if (!disk.mounted)
            QSKIP(disk.reason.constData());
        TestHttpServer server;
        const QString library = disk.outside + QStringLiteral("/served.db");
        TestDb::WriteSql(
            library,
            {"CREATE TABLE games (title TEXT, uuid TEXT, nickname TEXT, icon BLOB, "
             "description BLOB, kel_major_version INTEGER, kel_minor_version "
             "INTEGER)",
             "INSERT INTO games VALUES ('Game','U1','nick',NULL,'',1,0)",
             "CREATE TABLE game_sizes (uuid TEXT, platform INTEGER, bytes INTEGER)",
             QStringLiteral("INSERT INTO game_sizes VALUES ('U1',%1,%2)").arg(kHere).arg(6 << 20)});
        server.setFile(QStringLiteral("library.db"), TestDb::ReadFile(library));
        TestDb::WriteManifest(disk.outside + QStringLiteral("/patch.db"), {});
        server.setFile(QStringLiteral("nick/patch.db"),
                       TestDb::ReadFile(disk.outside + QStringLiteral("/patch.db")));
        PortalProcess::WriteSettings(QDir::currentPath(), server.port());
        PortalProcess portal;
        QVERIFY2(portal.start({"-uuid", "U1", "-download", "-start"}), qPrintable(portal.report()));
        QVERIFY2(portal.finish(), qPrintable(portal.report()));
        const QByteArray output = portal.out();
        QCOMPARE(portal.exitCode(), 1);
        // Some 5 of the 6 MiB are missing on a disk of 1 MiB.
        QVERIFY2(
            QRegularExpression(
                QStringLiteral(
                    "(^|\n)Download failed: not enough space on the disk: [56] MiB more needed\n"))
                .match(QString::fromLocal8Bit(output))
                .hasMatch(),
            output.constData());
        QCOMPARE(server.requestCount(QStringLiteral("nick/patch.db")), 0);
        QVERIFY(!QFileInfo::exists(QStringLiteral("U1")));
    }

    // The library refresh on a full disk keeps the library it had, and the
    // lists come from it.
    void libraryDoesNotFit()
    {
        ScopedWorkDir work;
        SmallDisk disk;
        if (!disk.mounted)
            QSKIP(disk.reason.constData());
        const std::string savedLog = strProgramLog;
        const bool savedEnabled = bLoggingEnabled;
        strProgramLog = (disk.outside + QStringLiteral("/kel.log")).toStdString();
        bLoggingEnabled = true;

        TestDb::WriteLibrary(QStringLiteral("library.db"),
                             {{"Old", "U1", "nick", QVariant(), "", 1, 0}});
        const QByteArray oldLibrary = TestDb::ReadFile(QStringLiteral("library.db"));
        const QString published = disk.outside + QStringLiteral("/published.db");
        TestDb::WriteLibrary(published, {{"New", "U1", "nick", QByteArray(300000, 'i'), "", 1, 0},
                                         {"New 2", "U2", "nick", QVariant(), "", 1, 0}});
        DiskGame fixture;
        fixture.server.setFile(QStringLiteral("library.db"), [&] {
            QFile file(published);
            file.open(QIODevice::ReadOnly);
            return file.readAll();
        }());
        disk.fillLeaving(32 * 1024);

        fixture.window->refreshLibrary();
        // The stored copy is listed at once; the fetch ends after.
        QTRY_VERIFY_WITH_TIMEOUT(!fixture.window->isBuilding(), kRunTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(fixture.window->findChildren<GameEntry*>().size(), 1,
                                  kRunTimeout);
        QCOMPARE(fixture.window->findChildren<GameEntry*>().first()->gameInfo().title,
                 QStringLiteral("Old"));
        fixture.window.reset();
        QCOMPARE(TestDb::ReadFile(QStringLiteral("library.db")), oldLibrary);
        QCOMPARE(DiskTree::Snapshot(QStringLiteral(".")).keys(),
                 (QStringList{"filler", "library.db"}));
        const QByteArray log = TestDb::ReadFile(disk.outside + QStringLiteral("/kel.log"));
        strProgramLog = savedLog;
        bLoggingEnabled = savedEnabled;
        QVERIFY2(log.contains("] Failed to save file library.db\n"), log.constData());
    }
};

QTEST_MAIN(TestDiskFull)
#include "tst_diskfull.moc"
