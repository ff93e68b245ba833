// Saving a file so that its name holds the old content or the whole new
// one: the bytes reach the disk before the rename that relies on them, a
// failed save leaves the old file and no stray file, and the publisher makes
// everything a new tree names durable before the tree is served.
#include "base/atomicfile.h"
#include "base/platform.h"
#include "download/chunkassembly.h"
#include "download/digest.h"
#include "download/downloadrun.h"
#include "download/partialfiles.h"
#include "library/gamepaths.h"
#include "support/httpserver.h"
#include "support/publishtools.h"
#include "support/runtoend.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include "publish/directwrite.h"
#include "publish/pieceworkers.h"
#include "publish/publisher.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

using namespace PublishTools;

namespace {

struct Event
{
    AtomicFile::Step step;
    QString path;
};

// Records what AtomicFile reports while it lives.
class Recorder
{
public:
    Recorder()
    {
        AtomicFile::Watch([this](AtomicFile::Step step, const QString& path) {
            const QMutexLocker hold(&lock);
            seen.append({step, QDir::cleanPath(path)});
        });
    }
    ~Recorder() { AtomicFile::Watch({}); }

    QList<Event> events()
    {
        const QMutexLocker hold(&lock);
        return seen;
    }

    // The index of the first event of that step and path; -1 when none.
    int find(AtomicFile::Step step, const QString& path)
    {
        const QList<Event> all = events();
        for (int i = 0; i < all.size(); ++i) {
            if (all.at(i).step == step && all.at(i).path == QDir::cleanPath(path))
                return i;
        }
        return -1;
    }

private:
    QMutex lock;
    QList<Event> seen;
};

QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

mode_t modeOf(const QString& path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Files written beyond this size fail with EFBIG rather than ending the
// process: a disk that takes only part of the bytes.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &before);
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = before;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previousHandler);
    }

private:
    rlimit before{};
    void (*previousHandler)(int) = nullptr;
};

using Save = std::function<AtomicFile::Outcome(const QString& path)>;

} // namespace

Q_DECLARE_METATYPE(Save)
Q_DECLARE_METATYPE(AtomicFile::Failure)

class TestAtomicFile : public QObject
{
    Q_OBJECT

private slots:
    // A save cut short by a kill leaves its file beside the target; the next
    // save of that target clears it once its writer is gone, and leaves a
    // live writer's alone (another launcher saving the same file).
    void leftoverOfADeadWriterIsCleared()
    {
        ScopedWorkDir work;
        const QString path = work.filePath("library.db");
        WriteFile(path, "old");
        // Beyond the largest process id the system hands out (2^22): no one's.
        const QString dead = path + QStringLiteral(".kelsave-99999999-0");
        const QString live = path + QStringLiteral(".kelsave-%1-0").arg(::getppid());
        WriteFile(dead, "cut short");
        WriteFile(live, "in progress");

        QVERIFY(AtomicFile::Write(path, QByteArrayView("new")).ok());

        QVERIFY(!QFileInfo::exists(dead));
        QVERIFY(QFileInfo::exists(live));
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("new"));
    }

    // A save over an existing file: the new content under the name, the old
    // file's permissions kept, nothing left beside it, and the steps in the
    // order a power cut needs: the bytes, then the name, then the folder.
    void replacesInOrderAndKeepsPermissions()
    {
        ScopedWorkDir work;
        const QString path = work.filePath("kel_portal.ini");
        WriteFile(path, "old");
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
        Recorder recorder;

        QVERIFY(AtomicFile::Write(path, QByteArrayView("new content")).ok());

        QCOMPARE(TestDb::ReadFile(path), QByteArray("new content"));
        QCOMPARE(modeOf(path), mode_t(0600));
        QCOMPARE(entriesOf(work.path()), QStringList{"kel_portal.ini"});
        const QList<Event> events = recorder.events();
        QCOMPARE(events.size(), 3);
        QCOMPARE(events.at(0).step, AtomicFile::Step::Synced);
        QVERIFY2(events.at(0).path.startsWith(path + ".kelsave-"), qPrintable(events.at(0).path));
        QCOMPARE(events.at(1).step, AtomicFile::Step::Renamed);
        QCOMPARE(events.at(1).path, path);
        QCOMPARE(events.at(2).step, AtomicFile::Step::Synced);
        QCOMPARE(events.at(2).path, QDir::cleanPath(work.path()));
    }

    // Each way a save fails is told apart, and every one leaves the old
    // content in place and no file beside it.
    void failureLeavesOldContent_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Save>("save");
        QTest::addColumn<AtomicFile::Failure>("failure");

        QTest::newRow("no such folder") << "missing/kel.queue" << Save([](const QString& path) {
            return AtomicFile::Write(path, "text");
        }) << AtomicFile::Failure::CannotCreate;
        QTest::newRow("the content cannot be written")
            << "kel.queue" << Save([](const QString& path) {
                   return AtomicFile::Write(path, [](QIODevice& file) {
                       file.write("half");
                       return false;
                   });
               })
            << AtomicFile::Failure::CannotWrite;
        QTest::newRow("the disk takes only part") << "kel.queue" << Save([](const QString& path) {
            const FileSizeLimit limit(4096);
            return AtomicFile::Write(path, QByteArray(64 * 1024, 'x'));
        }) << AtomicFile::Failure::CannotWrite;
        QTest::newRow("a folder has the name")
            << "taken" << Save([](const QString& path) { return AtomicFile::Write(path, "text"); })
            << AtomicFile::Failure::CannotRename;
        QTest::newRow("nothing to put in place") << "kel.queue" << Save([](const QString& path) {
            return AtomicFile::Replace(path + ".partial", path);
        }) << AtomicFile::Failure::CannotSync;
    }
    void failureLeavesOldContent()
    {
        QFETCH(QString, name);
        QFETCH(Save, save);
        QFETCH(AtomicFile::Failure, failure);
        ScopedWorkDir work;
        WriteFile(work.filePath("kel.queue"), "old");
        QVERIFY(QDir().mkdir(work.filePath("taken")));
        const QStringList before = entriesOf(work.path());
        Recorder recorder;

        const AtomicFile::Outcome outcome = save(work.filePath(name));

        QCOMPARE(outcome.failure, failure);
        QVERIFY(!outcome.ok());
        QVERIFY(!AtomicFile::Words(outcome).isEmpty());
        QCOMPARE(TestDb::ReadFile(work.filePath("kel.queue")), QByteArray("old"));
        QVERIFY(QFileInfo(work.filePath("taken")).isDir());
        QCOMPARE(entriesOf(work.path()), before);
        QCOMPARE(recorder.find(AtomicFile::Step::Renamed, work.filePath(name)), -1);
    }

    // A file put together from its chunks reaches the disk under its
    // partial name before that name is turned into the file's: a power cut
    // after the rename never leaves a game file with a hole in it.
    void assembledFileIsDurableBeforeItsRename()
    {
        ScopedWorkDir work;
        const QByteArray content = "the first chunk" + QByteArray(64 * 1024, 'x');
        DownloadItem item;
        item.localPath = work.filePath("game/data/big.pak");
        Digest digest(Digest::Algorithm::Sha256);
        digest.addData(content);
        item.sha256 = digest.hex();
        item.size = quint64(content.size());
        WriteFile(item.localPath, "the old file");
        ChunkAssembly assembly(item, nullptr);
        QVERIFY2(assembly.open(), qPrintable(assembly.reason()));
        QVERIFY(assembly.append(content));
        Recorder recorder;

        QVERIFY2(assembly.finish(), qPrintable(assembly.reason()));

        QCOMPARE(TestDb::ReadFile(item.localPath), content);
        const int synced =
            recorder.find(AtomicFile::Step::Synced, ChunkAssembly::PartialPath(item.localPath));
        const int renamed = recorder.find(AtomicFile::Step::Renamed, item.localPath);
        QVERIFY(synced >= 0);
        QVERIFY(renamed > synced);
    }

    // A download run places a file that replaces nothing without a sync of
    // its own (thousands of small files each waited twice): its record that
    // the game is not complete reaches the disk before the first file, and
    // the whole game once, before the record goes. A file that replaces
    // another is synced before its rename, as ever.
    void runIsDurableBeforeItIsWhole_data()
    {
        QTest::addColumn<bool>("replacing"); // older versions of the files are there
        QTest::newRow("new files") << false;
        QTest::newRow("files replaced") << true;
    }
    void runIsDurableBeforeItIsWhole()
    {
        QFETCH(bool, replacing);
        ScopedWorkDir work;
        TestHttpServer server;
        QList<TestDb::FileRow> rows;
        QStringList paths;
        for (int i = 0; i < 4; ++i) {
            const QByteArray body = "file " + QByteArray::number(i);
            const QString name = QStringLiteral("data/f%1.txt").arg(i);
            rows.append({name, TestDb::Md5(body), body.size(), int(CurrentPlatform())});
            server.setFile("nick/" + name, body);
            paths << QStringLiteral("U1/nick/") + name;
            if (replacing)
                WriteFile(paths.last(), "older " + body);
        }
        TestDb::WriteManifest(QStringLiteral("srv/patch.db"), rows);
        server.setFile(QStringLiteral("nick/patch.db"), TestDb::ReadFile("srv/patch.db"));
        DownloadRun::Settings settings;
        settings.baseUrl = QStringLiteral("http://127.0.0.1");
        settings.port = server.port();
        Recorder recorder;

        const FinishedRun run = RunToEnd(settings, DownloadMode::Patch, 60000);

        QVERIFY(run.ended);
        QVERIFY2(run.summary.succeeded(), qPrintable(run.summary.text()));
        const GameInfo game = TestDb::Game();
        QVERIFY(!GamePaths::IsIncomplete(game));
        const QList<Event> events = recorder.events();
        const auto index = [&](AtomicFile::Step step, const QString& path) {
            for (int i = 0; i < events.size(); ++i)
                if (events.at(i).step == step && events.at(i).path.endsWith(path))
                    return i;
            return -1;
        };
        const int record = index(AtomicFile::Step::Synced, QStringLiteral("U1/kel_run.incomplete"));
        QVERIFY(record >= 0);
        int lastPlaced = -1;
        for (const QString& path : std::as_const(paths)) {
            const int placed = index(AtomicFile::Step::Renamed, path);
            QVERIFY2(placed > record, qPrintable(path));
            const int synced = index(AtomicFile::Step::Synced, PartialFiles::PartialPath(path));
            if (replacing)
                QVERIFY2(synced >= 0 && synced < placed, qPrintable(path));
            else
                QCOMPARE(synced, -1);
            lastPlaced = qMax(lastPlaced, placed);
        }
        int wholeAfter = -1;
        for (int i = lastPlaced + 1; i < events.size(); ++i)
            if (events.at(i).step == AtomicFile::Step::FileSystemSynced)
                wholeAfter = i;
        QVERIFY(wholeAfter > lastPlaced);
    }

    // A tree is made durable whole with one sync of its file system, not
    // one for each of its files, and a link out of it (here, where the
    // machine has one, to another file system) is not followed.
    void syncTreeCoversEveryEntry()
    {
        ScopedWorkDir work;
        const QString tree = work.filePath("tree");
        WriteFile(tree + "/library.db", "a");
        WriteFile(tree + "/big/files/pack.bin", "b");
        QTemporaryDir elsewhere(QDir("/dev/shm").exists() ? "/dev/shm/kel-outside-XXXXXX"
                                                          : work.filePath("outside-XXXXXX"));
        QVERIFY(elsewhere.isValid());
        WriteFile(elsewhere.filePath("secret"), "c");
        QVERIFY(QFile::link(elsewhere.path(), tree + "/big/link"));
        Recorder recorder;

        QVERIFY(AtomicFile::SyncTree(tree).ok());

        const QList<Event> events = recorder.events();
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.at(0).step, AtomicFile::Step::FileSystemSynced);
        QCOMPARE(events.at(0).path, QDir::cleanPath(tree));
    }

    // A republish: by the time OUTPUT/current names the new tree, every
    // file and folder in it (copied, linked from the served tree, written
    // as an object or a database) has reached the disk, and the switch
    // itself is made durable.
    void publishedTreeIsDurableBeforeItIsServed()
    {
        ScopedWorkDir work;
        const QString source = work.filePath("source");
        const QString output = work.filePath("output");
        WriteGameIni(source, "demo", {"title = Demo", "uuid = U-demo", "platforms = linux"});
        WriteFile(source + "/games/demo/files/kept.txt", "unchanged");
        WriteFile(source + "/games/demo/files/data/changed.txt", "first");
        QString out;
        QString err;
        {
            QTextStream outStream(&out);
            QTextStream errStream(&err);
            QCOMPARE(Publish(source, output, outStream, errStream), 0);
        }
        WriteFile(source + "/games/demo/files/data/changed.txt", "second");
        Recorder recorder;
        {
            QTextStream outStream(&out);
            QTextStream errStream(&err);
            QVERIFY2(Publish(source, output, outStream, errStream) == 0, qPrintable(err));
        }

        QCOMPARE(QFileInfo(output + "/current").symLinkTarget(), output + "/tree-2");
        const QString served = output + "/tree-2";
        const int switched = recorder.find(AtomicFile::Step::Renamed, output + "/current");
        QVERIFY(switched >= 0);
        QVERIFY(recorder.find(AtomicFile::Step::Renamed, output + "/tree-2") < switched);
        const QList<Event> events = recorder.events();
        bool folderAfterSwitch = false;
        for (int i = switched + 1; i < events.size(); ++i)
            folderAfterSwitch =
                folderAfterSwitch || (events.at(i).step == AtomicFile::Step::Synced &&
                                      events.at(i).path == QDir::cleanPath(output));
        QVERIFY(folderAfterSwitch);

        // Built as tree-2.new: every file was put in place under that name,
        // and then its file system was synced, once, before the switch.
        const QString built = output + "/tree-2.new";
        const int synced = recorder.find(AtomicFile::Step::FileSystemSynced, built);
        QVERIFY(synced >= 0 && synced < switched);
        int placed = 0;
        for (int i = 0; i < events.size(); ++i) {
            if (events.at(i).step == AtomicFile::Step::Renamed &&
                events.at(i).path.startsWith(built + "/")) {
                ++placed;
                QVERIFY2(i < synced, qPrintable(events.at(i).path));
            }
        }
        QVERIFY(placed > 0);
        // Whatever was linked or copied rather than renamed in lies on that
        // file system too, and so is covered by the same sync.
        const auto device = [](const QString& path) {
            struct stat info;
            return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_dev
                                                                            : dev_t(-1);
        };
        QStringList entries;
        QDirIterator it(served, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            entries << it.next();
        QVERIFY(std::any_of(entries.cbegin(), entries.cend(),
                            [](const QString& entry) { return entry.endsWith("/kept.txt"); }));
        QVERIFY(entries.size() > 8);
        for (const QString& entry : std::as_const(entries))
            QVERIFY2(device(entry) == device(served), qPrintable(entry));
    }

    // A tree's big files are written around the page cache from aligned
    // pieces; whatever breaks the alignment (a short piece, a tail, memory
    // off a block) goes through the page cache from there on. The file
    // holds exactly the bytes given, in order, either way.
    void directWriteKeepsEveryByte_data()
    {
        QTest::addColumn<QList<int>>("pieces");
        QTest::addColumn<int>("misalign");
        QTest::addColumn<bool>("bypass");
        QTest::addColumn<bool>("directAtEnd");
        const int block = int(DirectWrite::kAlign);
        const int mib = 1 << 20;
        QTest::newRow("whole blocks") << QList<int>{mib, mib, block} << 0 << true << true;
        QTest::newRow("a tail one byte past a block")
            << QList<int>{mib, block + 1} << 0 << true << false;
        QTest::newRow("a tail shorter than a block") << QList<int>{mib, 100} << 0 << true << false;
        QTest::newRow("a short piece, then whole ones")
            << QList<int>{3 * block + 5, mib, mib} << 0 << true << false;
        QTest::newRow("memory off a block") << QList<int>{mib, mib} << 1 << true << false;
        QTest::newRow("nothing") << QList<int>{} << 0 << true << true;
        QTest::newRow("through the page cache") << QList<int>{mib, 7} << 0 << false << false;
    }
    void directWriteKeepsEveryByte()
    {
        QFETCH(QList<int>, pieces);
        QFETCH(int, misalign);
        QFETCH(bool, bypass);
        QFETCH(bool, directAtEnd);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile out(dir.filePath("file"));
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        DirectWrite writer(out.handle(), bypass);
        // Where the file system takes no direct writes at all (tmpfs on
        // older kernels), only the fallback is seen; the bytes must hold.
        const bool canBypass = writer.direct();
        QByteArray expected;
        quint32 seed = 0x5eed;
        for (const int size : pieces) {
            Piece piece(size + misalign + int(DirectWrite::kAlign));
            char* start = piece.data() + misalign;
            for (int i = 0; i < size; ++i) {
                seed = seed * 1664525u + 1013904223u;
                start[i] = char(seed >> 24);
            }
            QString reason;
            QVERIFY2(writer.write(QByteArrayView(start, size), &reason), qPrintable(reason));
            expected.append(start, size);
        }
        out.close();
        QFile in(dir.filePath("file"));
        QVERIFY(in.open(QIODevice::ReadOnly));
        QVERIFY(in.readAll() == expected);
        if (canBypass || !bypass)
            QCOMPARE(writer.direct(), directAtEnd && bypass);
    }
};

QTEST_GUILESS_MAIN(TestAtomicFile)
#include "tst_atomicfile.moc"
