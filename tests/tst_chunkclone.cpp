// Updates that clone the old file's unchanged blocks instead of copying
// them: the same file whichever way each range takes (cloned, copied where
// blocks do not line up, copied where the file system refuses), no file put
// in place when the old one changed under the assembly, and on a real XFS
// image with shared blocks (as root, with mkfs.xfs and a loop device) the
// new file really shares them.
#include "base/clonerange.h"
#include "base/platform.h"
#include "download/chunkassembly.h"
#include "download/chunker.h"
#include "download/chunkindex.h"
#include "download/digest.h"
#include "download/downloadrun.h"
#include "download/fileverify.h"
#include "download/partialfiles.h"
#include "library/gamepaths.h"

#include "support/httpserver.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <cerrno>

#if defined(Q_OS_LINUX)
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

constexpr quint64 kBlock = 4096;
constexpr char kEdit[] = "changed by hand!";

enum class Change
{
    Flip,         // one byte changed in the middle: every other chunk stays put
    InsertBlock,  // a block inserted at a third: later chunks move by a block
    InsertByte,   // a byte inserted at a third: later chunks move by one byte
    ChangedLater, // one byte flipped, then the old file is written to after it was cut
};

QByteArray RandomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

QByteArray Changed(const QByteArray& old, Change change)
{
    QByteArray bytes = old;
    switch (change) {
    case Change::Flip:
    case Change::ChangedLater:
        bytes[bytes.size() / 2] = char(bytes.at(bytes.size() / 2) ^ 0x5a);
        break;
    case Change::InsertBlock:
        bytes.insert(bytes.size() / 3, RandomBytes(qsizetype(kBlock), 7));
        break;
    case Change::InsertByte:
        bytes.insert(bytes.size() / 3, 'x');
        break;
    }
    return bytes;
}

// Where a case writes to the old file while it is being reused.
qint64 EditAt(qint64 size)
{
    return size / 4 * 3;
}

QString Sha256(QByteArrayView bytes)
{
    Digest digest(Digest::Algorithm::Sha256);
    digest.addData(bytes);
    return digest.hex();
}

// How a file system stands in for the real one: clones as the kernel does
// (whole blocks only, the target growing when cloned past its end), or
// refuses as a file system without shared blocks does.
struct FakeFileSystem
{
    int refuseAfter = -1; // clones this many ranges, then refuses; -1: never
    int clones = 0;
    int misaligned = 0;

    CloneRange::Outcome clone(int from, quint64 fromOffset, int to, quint64 toOffset,
                              quint64 length)
    {
        if (fromOffset % kBlock || toOffset % kBlock || length % kBlock) {
            ++misaligned;
            return {CloneRange::Result::Refused, EINVAL};
        }
        if (refuseAfter >= 0 && clones >= refuseAfter)
            return {CloneRange::Result::Refused, EOPNOTSUPP};
        QByteArray bytes(qsizetype(length), Qt::Uninitialized);
        if (::pread(from, bytes.data(), length, off_t(fromOffset)) != qint64(length))
            return {CloneRange::Result::Refused, EINVAL}; // past the source's end
        if (::pwrite(to, bytes.constData(), length, off_t(toOffset)) != qint64(length))
            return {CloneRange::Result::Failed, errno};
        ++clones;
        return {CloneRange::Result::Cloned, 0};
    }
};

// Bytes of the file at path whose blocks it shares with another file.
qint64 SharedBytes(const QString& path)
{
#if defined(Q_OS_LINUX)
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    constexpr int kExtents = 512;
    QByteArray room(qsizetype(sizeof(fiemap) + kExtents * sizeof(fiemap_extent)), '\0');
    auto* map = reinterpret_cast<fiemap*>(room.data());
    qint64 shared = 0;
    quint64 start = 0;
    for (;;) {
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kExtents;
        if (::ioctl(file.handle(), FS_IOC_FIEMAP, map) != 0)
            return -1;
        if (map->fm_mapped_extents == 0)
            return shared;
        bool last = false;
        for (quint32 i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& extent = map->fm_extents[i];
            if (extent.fe_flags & FIEMAP_EXTENT_SHARED)
                shared += qint64(extent.fe_length);
            start = extent.fe_logical + extent.fe_length;
            last = last || (extent.fe_flags & FIEMAP_EXTENT_LAST);
        }
        if (last)
            return shared;
    }
#else
    Q_UNUSED(path);
    return -1;
#endif
}

bool Run(const QString& program, const QStringList& arguments, QString* why)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        if (why)
            *why = QStringLiteral("%1 %2: %3")
                       .arg(program, arguments.join(u' '),
                            QString::fromLocal8Bit(process.readAll()).trimmed());
        return false;
    }
    return true;
}

// An XFS file system with shared blocks, on a loop device over an image in
// folder, mounted at folder/mnt for the fixture's life. The loop device is
// attached by mount itself and goes with the unmount, so a failed step
// leaves neither behind.
class XfsImage
{
public:
    explicit XfsImage(const QString& folder) : mountPoint(folder + QStringLiteral("/mnt"))
    {
#if defined(Q_OS_LINUX)
        if (::geteuid() != 0) {
            why = QStringLiteral("mounting a loop device needs root");
            return;
        }
        const QStringList system = {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                    QStringLiteral("/usr/bin"), QStringLiteral("/bin")};
        const QString mkfs = QStandardPaths::findExecutable(QStringLiteral("mkfs.xfs"), system);
        const QString mount = QStandardPaths::findExecutable(QStringLiteral("mount"), system);
        umount = QStandardPaths::findExecutable(QStringLiteral("umount"), system);
        if (mkfs.isEmpty() || mount.isEmpty() || umount.isEmpty()) {
            why = QStringLiteral("mkfs.xfs (xfsprogs), mount or umount is not installed");
            return;
        }
        const QString image = folder + QStringLiteral("/xfs.img");
        QFile file(image);
        // Sparse: the file system uses only what is written to it.
        if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(320) << 20)) {
            why = QStringLiteral("could not make the image: ") + file.errorString();
            return;
        }
        file.close();
        if (!Run(mkfs,
                 {QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("reflink=1"), image},
                 &why))
            return;
        QDir().mkpath(mountPoint);
        if (!Run(mount,
                 {QStringLiteral("-t"), QStringLiteral("xfs"), QStringLiteral("-o"),
                  QStringLiteral("loop"), image, mountPoint},
                 &why)) {
            why = QStringLiteral("no loop device or XFS here: ") + why;
            return;
        }
        mounted = true;
#else
        why = QStringLiteral("shared blocks are cloned on Linux only");
#endif
    }
    ~XfsImage()
    {
        if (!mounted)
            return;
        // Lazily when something still holds it, so the loop device goes
        // once that ends.
        if (!Run(umount, {mountPoint}, nullptr))
            Run(umount, {QStringLiteral("-l"), mountPoint}, nullptr);
    }
    XfsImage(const XfsImage&) = delete;
    XfsImage& operator=(const XfsImage&) = delete;

    // Empty when mounted.
    QString reason() const
    {
        return why;
    }
    QString path() const
    {
        return mountPoint;
    }

private:
    QString mountPoint;
    QString umount;
    QString why;
    bool mounted = false;
};

struct Assembled
{
    bool finished = false;
    bool damaged = false;
    quint64 cloned = 0;
    QString reason;
};

// Brings the file at path from old to fresh as an update does: the old
// file is checked and cut, each chunk of the new version the old file has
// is reused from it, the others are appended as fetched bytes.
Assembled Update(const QString& path, const QByteArray& fresh, Change change)
{
    DownloadItem item;
    item.path = QStringLiteral("big.bin");
    item.localPath = path;
    item.sha256 = Sha256(fresh);
    item.size = quint64(fresh.size());
    item.chunksSha256 = QStringLiteral("index");
    LocalChunks local;
    if (IsVerified(item, nullptr, &local) || local.file.isEmpty())
        return {};
    QHash<QString, quint64> inOld;
    for (const Chunk& chunk : std::as_const(local.file))
        inOld.insert(chunk.sha256, chunk.offset);
    Chunker chunker;
    chunker.add(fresh);
    chunker.finish();

    ChunkAssembly assembly(item, nullptr);
    assembly.setTotal(item.size);
    assembly.setSourceStamp(local.fileStamp);
    Assembled result;
    if (!assembly.open()) {
        result.reason = assembly.reason();
        return result;
    }
    bool edited = false;
    for (const Chunk& chunk : chunker.chunks()) {
        const auto old = inOld.constFind(chunk.sha256);
        if (old != inOld.cend()) {
            const ChunkAssembly::Copy copy = assembly.reuse(path, *old, chunk);
            if (change == Change::ChangedLater && !edited) {
                // Written to once the assembly began, in a chunk it reuses
                // later on.
                edited = true;
                QFile file(path);
                if (!file.open(QIODevice::ReadWrite) || !file.seek(EditAt(fresh.size())) ||
                    file.write(kEdit) != qint64(sizeof(kEdit) - 1))
                    return result;
            }
            if (copy == ChunkAssembly::Copy::Written)
                continue;
            if (copy == ChunkAssembly::Copy::Failed) {
                result.reason = assembly.reason();
                return result;
            }
        }
        if (!assembly.append(fresh.mid(qsizetype(chunk.offset), qsizetype(chunk.length)))) {
            result.reason = assembly.reason();
            return result;
        }
    }
    result.finished = assembly.finish();
    result.cloned = assembly.clonedBytes();
    result.damaged = assembly.damaged();
    if (!result.finished)
        result.reason = assembly.reason();
    return result;
}

// Serves a version of one file published in chunks, as the publisher lays
// it out: the file's object (its chunks are ranges of it), the index as an
// object, and a manifest whose row names both.
void Publish(TestHttpServer& server, const QString& filePath, const QByteArray& file)
{
    Chunker chunker;
    chunker.add(file);
    chunker.finish();
    const QByteArray index = ChunkIndex::Write(chunker.chunks());
    const QString fileSha = Sha256(file);
    const QString indexSha = Sha256(index);
    server.setFile(GamePaths::ObjectServerPath(fileSha), file);
    server.setFile(GamePaths::ObjectServerPath(indexSha), index);
    server.setFile(QStringLiteral("nick/") + filePath, file);
    TestDb::WriteSql(QStringLiteral("srv/patch.db"),
                     {QStringLiteral("CREATE TABLE files (filepath TEXT, crc TEXT, size INTEGER, "
                                     "platform INTEGER, sha256 TEXT, chunks_sha256 TEXT)"),
                      QStringLiteral("INSERT INTO files VALUES ('%1', '%2', %3, %4, '%5', '%6')")
                          .arg(filePath, TestDb::Md5(file))
                          .arg(file.size())
                          .arg(int(CurrentPlatform()))
                          .arg(fileSha, indexSha)});
    server.setFile(QStringLiteral("nick/patch.db"),
                   TestDb::ReadFile(QStringLiteral("srv/patch.db")));
}

QByteArray Read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool Write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The old file's content for a case of the given seed.
QByteArray OldContent(int seed)
{
    return RandomBytes(qsizetype(seed % 2 ? 12 : 6) << 20, quint32(seed));
}

// Waits until the file's stamp has settled: the assembly clones only from
// a file whose last change lies past any step of the system's clock.
bool Settle(const QString& path)
{
    QElapsedTimer waited;
    waited.start();
    while (!FileStamp::Of(path).settled()) {
        if (waited.elapsed() > 10000)
            return false;
        QTest::qWait(50);
    }
    return true;
}

} // namespace

class TestChunkClone : public QObject
{
    Q_OBJECT

    // Old files of every case, written once and left to settle together.
    QTemporaryDir pool;
    QString oldFile(int seed) const
    {
        return pool.filePath(QStringLiteral("old-%1.bin").arg(seed));
    }
    void useFake(FakeFileSystem* fs)
    {
        CloneRange::SetForTesting(
            [fs](int from, quint64 fromOffset, int to, quint64 toOffset, quint64 length) {
                return fs->clone(from, fromOffset, to, toOffset, length);
            });
    }

private slots:
    void initTestCase()
    {
        QVERIFY(pool.isValid());
        for (int seed = 1; seed <= 7; ++seed)
            QVERIFY(Write(oldFile(seed), OldContent(seed)));
        for (int seed = 1; seed <= 7; ++seed)
            QVERIFY(Settle(oldFile(seed)));
    }
    void cleanup() { CloneRange::SetForTesting({}); }

    // The assembly clones what lines up and copies the rest; whichever way
    // each range takes, the new file is the published one, byte for byte.
    void clonedOrCopied_data()
    {
        QTest::addColumn<int>("seed"); // the old file's
        QTest::addColumn<Change>("change");
        QTest::addColumn<int>("refuseAfter"); // -1: the file system clones
        QTest::addColumn<bool>("clones");
        QTest::addColumn<bool>("clonesAfterChange");

        QTest::newRow("aligned: 1 byte changed") << 1 << Change::Flip << -1 << true << true;
        QTest::newRow("aligned: a block inserted")
            << 3 << Change::InsertBlock << -1 << true << true;
        QTest::newRow("unaligned: a byte inserted")
            << 5 << Change::InsertByte << -1 << true << false;
        QTest::newRow("clone refused") << 7 << Change::Flip << 0 << false << false;
        QTest::newRow("clone refused after one") << 2 << Change::Flip << 1 << true << false;
    }
    void clonedOrCopied()
    {
        QFETCH(int, seed);
        QFETCH(Change, change);
        QFETCH(int, refuseAfter);
        QFETCH(bool, clones);
        QFETCH(bool, clonesAfterChange);
        FakeFileSystem fs;
        fs.refuseAfter = refuseAfter;
        useFake(&fs);
        const QByteArray old = OldContent(seed);
        const QByteArray fresh = Changed(old, change);
        const QString path = oldFile(seed);

        const Assembled done = Update(path, fresh, change);
        QVERIFY2(done.finished, qPrintable(done.reason));
        QVERIFY(Read(path) == fresh);
        QVERIFY(!QFile::exists(PartialFiles::PartialPath(path)));
        QCOMPARE(fs.misaligned, 0);
        QCOMPARE(done.cloned > 0, clones);
        QCOMPARE(done.cloned % kBlock, quint64(0));
        // Chunks after the change line up again only when it moved them by
        // whole blocks; with nothing refused, the changed chunk and less
        // than a block at each end of a range are all that is copied.
        const quint64 change3rd = quint64(old.size() / 3);
        QCOMPARE(done.cloned > change3rd * 2, clonesAfterChange);
    }

    // A write to the old file between its cut and the end of the assembly:
    // its bytes may not be the chunks that were cut any more, so the new
    // file is not put in place (the update then fetches it whole), cloned
    // or copied alike.
    void oldFileChangedAfterCut_data()
    {
        QTest::addColumn<int>("seed");
        QTest::addColumn<int>("refuseAfter");
        QTest::newRow("cloned") << 4 << -1;
        QTest::newRow("copied") << 6 << 0;
    }
    void oldFileChangedAfterCut()
    {
        QFETCH(int, seed);
        QFETCH(int, refuseAfter);
        FakeFileSystem fs;
        fs.refuseAfter = refuseAfter;
        useFake(&fs);
        const QByteArray old = OldContent(seed);
        const QString path = oldFile(seed);

        const Assembled done =
            Update(path, Changed(old, Change::ChangedLater), Change::ChangedLater);
        QVERIFY(!done.finished);
        QVERIFY2(done.damaged, qPrintable(done.reason));
        QCOMPARE(done.cloned > 0, refuseAfter < 0);
        QVERIFY(!QFile::exists(PartialFiles::PartialPath(path)));
        // The player's file stays as they left it.
        QByteArray edited = old;
        edited.replace(qsizetype(EditAt(old.size())), qsizetype(sizeof(kEdit) - 1), kEdit);
        QVERIFY(Read(path) == edited);
    }

    // On a real XFS with shared blocks, the updated file shares the old
    // file's blocks wherever chunks lined up, and is the published file.
    void sharesBlocksOnXfs_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<bool>("sharesAfterChange");
        QTest::newRow("1 byte changed") << Change::Flip << true;
        QTest::newRow("a byte inserted") << Change::InsertByte << false;
    }
    void sharesBlocksOnXfs()
    {
        QFETCH(Change, change);
        QFETCH(bool, sharesAfterChange);
        ScopedWorkDir work;
        XfsImage xfs(work.path());
        if (!xfs.reason().isEmpty())
            QSKIP(qPrintable(QStringLiteral("no XFS image to clone on: ") + xfs.reason()));
        const QByteArray old = RandomBytes(qsizetype(24) << 20, 3);
        const QByteArray fresh = Changed(old, change);
        const QString path = xfs.path() + QStringLiteral("/big.bin");
        QVERIFY(Write(path, old));
        // A second name keeps the old version's blocks after the update,
        // so what the new file shares with it shows.
        const QString kept = xfs.path() + QStringLiteral("/kept.bin");
        QCOMPARE(::link(qPrintable(path), qPrintable(kept)), 0);
        QVERIFY(Settle(path));

        const Assembled done = Update(path, fresh, change);
        QVERIFY2(done.finished, qPrintable(done.reason));
        QVERIFY(Read(path) == fresh);
        const qint64 shared = SharedBytes(path);
        QVERIFY(shared >= 0);
        QCOMPARE(quint64(shared), done.cloned);
        QVERIFY(shared > 0);
        QCOMPARE(shared > old.size() / 3 * 2, sharesAfterChange);
        QVERIFY(Read(kept) == old);
        QFile::remove(kept);
    }

    // A whole update run in a launcher folder on XFS: the old file's
    // stamp goes from its check to the assembly, which clones.
    void updateRunClonesOnXfs()
    {
        ScopedWorkDir work;
        XfsImage xfs(work.path());
        if (!xfs.reason().isEmpty())
            QSKIP(qPrintable(QStringLiteral("no XFS image to clone on: ") + xfs.reason()));
        const QString folder = xfs.path() + QStringLiteral("/launcher");
        QVERIFY(QDir().mkpath(folder));
        const QString previous = QDir::currentPath();
        QDir::setCurrent(folder);
        const auto back = qScopeGuard([&] { QDir::setCurrent(previous); });

        const QString filePath = QStringLiteral("data/big.pak");
        const QString local = QStringLiteral("U1/nick/") + filePath;
        const QByteArray old = RandomBytes(qsizetype(16) << 20, 8);
        const QByteArray fresh = Changed(old, Change::Flip);
        TestDb::WriteFile(local, old);
        QCOMPARE(::link(qPrintable(local), "kept.bin"), 0);
        QVERIFY(Settle(local));
        TestHttpServer server;
        Publish(server, filePath, fresh);

        DownloadRun::Settings settings;
        settings.baseUrl = QStringLiteral("http://127.0.0.1");
        settings.port = server.port();
        {
            DownloadRun run(TestDb::Game(), DownloadMode::Patch, settings);
            QSignalSpy finished(&run, &DownloadRun::finished);
            run.start();
            QVERIFY(finished.wait(60000));
            QVERIFY2(run.summary().succeeded(), qPrintable(run.summary().text()));
            QVERIFY(run.summary().bytesReused > quint64(old.size()) / 2);
        }
        QVERIFY(Read(local) == fresh);
        // All but the changed chunk and the ends of the two ranges around it.
        const qint64 shared = SharedBytes(local);
        QVERIFY2(shared > old.size() - qint64(2 * Chunker::kMaxSize),
                 qPrintable(QString::number(shared)));
        QVERIFY(Read(QStringLiteral("kept.bin")) == old);
    }
};

QTEST_MAIN(TestChunkClone)
#include "tst_chunkclone.moc"
