// A run on a disk that is full: on a 1 MiB tmpfs the test mounts itself, a
// file that does not fit is reported with "Failed to save file " and its
// path, the previous version stays whole, and no temporary file remains.
// Mounting needs root; other users skip with the reason.
#include "base/platform.h"
#include "base/programlog.h"
#include "download/downloadrun.h"
#include "download/gamedownload.h"
#include "library/mainwindow.h"
#include "support/dialoglines.h"
#include "support/disktree.h"
#include "support/httpserver.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "tiles/gameentry.h"

#include <QDir>
#include <QFile>
#include <QListWidget>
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
        auto dialog =
            std::make_unique<GameDownload>(&fixture.game, DownloadMode::Patch, false, tile);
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
            // The run goes on: the next file still fits and is stored.
            QCOMPARE(TestDb::ReadFile(QStringLiteral("U1/nick/small.txt")), newSmall);
        }
    }

    // Before a file of 8 MiB or more the run looks at the free space: a
    // file that cannot fit stops the run before it is asked for, with the
    // room it still needs; a smaller one is fetched until the disk refuses.
    void roomChecked_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("requests");
        QTest::addColumn<ItemOutcome>("outcome");
        QTest::newRow("just under 8 MiB") << (8 << 20) - 1 << 1 << ItemOutcome::CouldNotWrite;
        QTest::newRow("8 MiB") << (8 << 20) << 0 << ItemOutcome::NotEnoughSpace;
    }
    void roomChecked()
    {
        QFETCH(int, size);
        QFETCH(int, requests);
        QFETCH(ItemOutcome, outcome);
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
        QCOMPARE(run.summary().failures.first().outcome, outcome);
        if (outcome == ItemOutcome::NotEnoughSpace)
            QVERIFY2(run.summary().failures.first().reason.startsWith(
                         QStringLiteral("not enough space: ")),
                     qPrintable(run.summary().failures.first().reason));
        QCOMPARE(DiskTree::Snapshot(QStringLiteral(".")).keys(),
                 (QStringList{"U1", "U1/kel_run.incomplete", "U1/nick", "U1/nick/patch.db"}));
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
