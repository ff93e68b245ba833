// kel_publish, run as a process: every published file is also an object
// named by its SHA-256, big game files are cut into chunks that are ranges
// of that object (no byte stored twice), sizes are in the library, objects
// stay while a tree that names them is kept, and each publish leaves the
// way from the library before it to the new one.
#include "download/chunker.h"
#include "download/chunkindex.h"
#include "library/librarysuccessor.h"
#include "support/publishtools.h"
#include "support/testenv.h"
#include "testpaths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

using namespace PublishTools;

namespace {

const QString kUuid = QStringLiteral("U-big");
const QString kPack = QStringLiteral("pack.bin");
// Small enough to keep the files of the tests small, large enough for
// several chunks of the chunker's sizes (256 KiB to 4 MiB).
const qint64 kThreshold = qint64(1) << 20;

QString sha256(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char(generator.generate() & 0xff);
    return data;
}

// Written out here rather than taken from the code under test.
QString objectPath(const QString& tree, const QString& digest)
{
    return tree + "/objects/" + digest.left(2) + "/" + digest;
}

quint64 inode(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// Digest -> inode of every object below tree/objects.
QMap<QString, quint64> objects(const QString& tree)
{
    QMap<QString, quint64> found;
    QDirIterator it(tree + "/objects", QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        found.insert(it.fileName(), inode(it.filePath()));
    }
    return found;
}

Run publish(const QString& source, const QString& output, qint64 threshold = kThreshold)
{
    return RunProgram(QStringLiteral(KEL_PUBLISH_BINARY),
                      {"--chunk-threshold", QString::number(threshold), source, output});
}

// One game "big" on linux whose files/ holds pack.bin with content, and a
// small file beside it.
void writeGame(const QString& source, const QByteArray& content)
{
    WriteGameIni(source, "big", {"title = Big", "uuid = " + kUuid, "platforms = linux"});
    WriteFile(source + "/games/big/files/" + kPack, content);
    WriteFile(source + "/games/big/files/small.txt", "small");
}

QString indexOf(const QString& tree, const QString& filepath)
{
    const QStringList rows =
        QueryRows(tree + "/big/patch.db", "SELECT DISTINCT ifnull(chunks_sha256, 'NULL') FROM "
                                          "files WHERE filepath = '" +
                                              filepath + "'");
    return rows.size() == 1 ? rows.first() : QStringLiteral("<%1 rows>").arg(rows.size());
}

// The chunks the index object names, checked on the way: the index is an
// object named by its SHA-256, each chunk is the range of the file's
// object the index places it at (and no object of its own), and the chunks
// put together are content.
QList<Chunk> checkedChunks(const QString& tree, const QString& index, const QByteArray& content)
{
    QFile whole(objectPath(tree, sha256(content)));
    if (!whole.open(QIODevice::ReadOnly)) {
        qWarning("the file's object is not there");
        return {};
    }
    const QByteArray text = TestDb::ReadFile(objectPath(tree, index));
    if (sha256(text) != index)
        qWarning("the index object is not named by its digest");
    QList<Chunk> chunks;
    QString reason;
    if (!ChunkIndex::Parse(text, &chunks, &reason)) {
        qWarning("the index does not parse: %s", qPrintable(reason));
        return {};
    }
    QByteArray joined;
    for (const Chunk& chunk : std::as_const(chunks)) {
        const ChunkIndex::Place place = ChunkIndex::Locate(sha256(content), chunk);
        QFile object(objectPath(tree, place.object));
        QByteArray body;
        if (object.open(QIODevice::ReadOnly) && object.seek(qint64(place.offset)))
            body = object.read(qint64(place.length));
        if (sha256(body) != chunk.sha256 || quint64(body.size()) != chunk.length) {
            qWarning("chunk %s is not the range of the file's object the index gives",
                     qPrintable(chunk.sha256));
            return {};
        }
        if (chunk.sha256 != sha256(content) && QFileInfo::exists(objectPath(tree, chunk.sha256))) {
            qWarning("chunk %s is stored as an object of its own", qPrintable(chunk.sha256));
            return {};
        }
        joined += body;
    }
    if (joined != content) {
        qWarning("the chunks do not make up the file");
        return {};
    }
    return chunks;
}

QSet<QString> digests(const QList<Chunk>& chunks)
{
    QSet<QString> set;
    for (const Chunk& chunk : chunks)
        set << chunk.sha256;
    return set;
}

using Change = std::function<QByteArray(const QByteArray&)>;

} // namespace

Q_DECLARE_METATYPE(Change)

class TestPublishObjects : public QObject
{
    Q_OBJECT

private slots:
    // Without a key: every digest column is written, and every file, each
    // manifest and each client file is an object sharing its inode with
    // the path launchers use today. game_sizes adds up each game's files.
    void everyFileIsAnObject()
    {
        ScopedWorkDir work;
        const QString source = work.filePath("source");
        const QString output = work.filePath("output");
        WriteGameIni(source, "alpha",
                     {"title = Alpha", "uuid = U-alpha", "platforms = linux, mac"});
        WriteFile(source + "/games/alpha/files/data/a.txt", "alpha data");
        WriteFile(source + "/games/alpha/files/b.bin", QByteArray(3000, 'b'));
        // The same content twice: one object for both.
        WriteFile(source + "/games/alpha/files/copy.txt", "alpha data");
        WriteGameIni(source, "beta", {"title = Beta", "uuid = U-beta"});
        WriteFile(source + "/games/beta/files/empty", "");
        WriteFile(source + "/clients/client_linux_1_0/kel_client", "client program");
        const Run run = publish(source, output);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        const QString served = Served(output);
        QVERIFY(!QFileInfo::exists(served + "/library.db.sig"));

        // Digest -> inodes of the published paths with that content.
        QMap<QString, QSet<quint64>> paths;
        int checked = 0;
        auto check = [&](const QString& path, const QString& digest) {
            ++checked;
            QVERIFY2(digest == sha256(TestDb::ReadFile(served + "/" + path)),
                     qPrintable(path + ": the column says " + digest));
            paths[digest] << inode(served + "/" + path);
        };
        for (const QString nickname : {"alpha", "beta"}) {
            for (const QStringList& row :
                 QueryColumns(served + "/" + nickname + "/patch.db",
                              "SELECT DISTINCT filepath, sha256 FROM files"))
                check(nickname + "/" + row.at(0), row.at(1));
        }
        for (const QStringList& row :
             QueryColumns(served + "/library.db", "SELECT filepath, sha256 FROM clients"))
            check(row.at(0), row.at(1));
        for (const QStringList& row :
             QueryColumns(served + "/library.db", "SELECT nickname, patch_sha256 FROM games"))
            check(row.at(0) + "/patch.db", row.at(1));
        // Each object is one of the files it names, not a copy.
        for (auto it = paths.cbegin(); it != paths.cend(); ++it)
            QVERIFY2(it.value().contains(inode(objectPath(served, it.key()))),
                     qPrintable(it.key()));
        // alpha: 4 files with its marker, beta: 2; 1 client file; 2 manifests.
        QCOMPARE(checked, 9);
        // a.txt and copy.txt share one object; the library is one too
        // (named in the way to it from the library before); nothing else
        // is there.
        QCOMPARE(objects(served).size(), 9);
        QCOMPARE(inode(objectPath(served, sha256(TestDb::ReadFile(served + "/library.db")))),
                 inode(served + "/library.db"));

        // Nothing below the threshold is chunked.
        QCOMPARE(QueryRows(served + "/alpha/patch.db",
                           "SELECT count(*) FROM files WHERE chunks_sha256 IS NOT NULL"),
                 QStringList("0"));

        // Sizes: what a download of each game fetches for each platform.
        const qint64 alphaMarker = QFileInfo(served + "/alpha/game.kel").size();
        const qint64 betaMarker = QFileInfo(served + "/beta/game.kel").size();
        const qint64 alpha = 10 + 3000 + 10 + alphaMarker;
        QCOMPARE(QueryRows(served + "/library.db",
                           "SELECT uuid, platform, bytes FROM game_sizes ORDER BY uuid, platform"),
                 QStringList({QStringLiteral("U-alpha|2|%1").arg(alpha),
                              QStringLiteral("U-alpha|3|%1").arg(alpha),
                              QStringLiteral("U-beta|1|%1").arg(betaMarker),
                              QStringLiteral("U-beta|2|%1").arg(betaMarker),
                              QStringLiteral("U-beta|3|%1").arg(betaMarker)}));
    }

    // Cut at the threshold and not below it; the index is an object, the
    // chunks are ranges of the file's object and make up the file.
    void bigFilesAreChunked_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<int>("minChunks");
        QTest::newRow("one byte below the threshold") << kThreshold - 1 << false << 0;
        QTest::newRow("at the threshold") << kThreshold << true << 1;
        QTest::newRow("several chunks") << 6 * kThreshold + 12345 << true << 3;
    }
    void bigFilesAreChunked()
    {
        QFETCH(qint64, size);
        QFETCH(bool, chunked);
        QFETCH(int, minChunks);
        ScopedWorkDir work;
        const QString source = work.filePath("source");
        const QString output = work.filePath("output");
        const QByteArray content = randomBytes(size, 7);
        writeGame(source, content);
        // A client file as big stays whole: no row could name its index.
        WriteFile(source + "/clients/client_linux_1_0/kel_client", content);
        const Run run = publish(source, output);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        const QString served = Served(output);

        QCOMPARE(indexOf(served, "small.txt"), QStringLiteral("NULL"));
        const QString index = indexOf(served, kPack);
        if (!chunked) {
            QCOMPARE(index, QStringLiteral("NULL"));
            QVERIFY(!run.out.contains("new chunk index"));
            return;
        }
        QVERIFY2(QRegularExpression("^[0-9a-f]{64}$").match(index).hasMatch(), qPrintable(index));
        const QList<Chunk> chunks = checkedChunks(served, index, content);
        QVERIFY(chunks.size() >= minChunks);
        // The pack, its index, the small file, the marker, the manifest,
        // the library and the client (the same bytes as the pack): the tree
        // holds each byte once.
        const QSet<QString> expected{sha256(content),
                                     index,
                                     sha256("small"),
                                     sha256(TestDb::ReadFile(served + "/big/game.kel")),
                                     sha256(TestDb::ReadFile(served + "/big/patch.db")),
                                     sha256(TestDb::ReadFile(served + "/library.db"))};
        const QMap<QString, quint64> found = objects(served);
        QCOMPARE(QSet<QString>(found.keyBegin(), found.keyEnd()), expected);
        // Written as a new file: the index alone.
        QVERIFY2(run.out.contains(QStringLiteral("objects: 1 new chunk index")),
                 qPrintable(run.out));
    }

    // An update of a big file changes only the chunks around the change
    // (what a launcher fetches); the new tree's new files are the file, its
    // index, the manifest and the library, and every other object is the
    // served tree's file.
    void updateChangesOnlyChunksAroundTheChange_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<int>("maxNewChunks");
        const qsizetype middle = 3 * kThreshold;
        QTest::newRow("one byte flipped") << Change([middle](const QByteArray& old) {
            QByteArray data = old;
            data[middle] = char(data[middle] ^ 0x5a);
            return data;
        }) << 2;
        QTest::newRow("one byte inserted") << Change([](const QByteArray& old) {
            return QByteArray(old).insert(old.size() / 3, 'x');
        }) << 2;
        QTest::newRow("appended") << Change([](const QByteArray& old) {
            return old + randomBytes(300 * 1024, 99);
        }) << 2;
        QTest::newRow("unchanged") << Change([](const QByteArray& old) { return old; }) << 0;
    }
    void updateChangesOnlyChunksAroundTheChange()
    {
        QFETCH(Change, change);
        QFETCH(int, maxNewChunks);
        ScopedWorkDir work;
        const QString source = work.filePath("source");
        const QString output = work.filePath("output");
        const QByteArray before = randomBytes(6 * kThreshold, 11);
        writeGame(source, before);
        QCOMPARE(publish(source, output).exitCode, 0);
        const QString first = QFileInfo(Served(output)).canonicalFilePath();
        const QMap<QString, quint64> oldObjects = objects(first);
        const QList<Chunk> oldChunks = checkedChunks(first, indexOf(first, kPack), before);
        QVERIFY(!oldChunks.isEmpty());

        const QByteArray after = change(before);
        WriteFile(source + "/games/big/files/" + kPack, after);
        const Run run = publish(source, output);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        const QString second = QFileInfo(Served(output)).canonicalFilePath();
        QVERIFY(second != first);
        const QString index = indexOf(second, kPack);
        const QList<Chunk> newChunks = checkedChunks(second, index, after);
        QVERIFY(!newChunks.isEmpty());

        const QSet<QString> added = digests(newChunks) - digests(oldChunks);
        QVERIFY2(added.size() <= maxNewChunks, qPrintable(QString::number(added.size())));
        // Objects that are new files: the library, and when the file
        // changed its index and the file itself; the manifest of a new
        // publish is new when a digest in it changed. Every other object
        // is the very file the served tree holds.
        QSet<QString> expectedNew{sha256(TestDb::ReadFile(second + "/library.db"))};
        if (after != before) {
            expectedNew
                << index << sha256(after)
                << QueryRows(second + "/library.db", "SELECT patch_sha256 FROM games").value(0);
        } else {
            QCOMPARE(index, indexOf(first, kPack));
            QVERIFY2(!run.out.contains("new chunk index"), qPrintable(run.out));
        }
        const QMap<QString, quint64> newObjects = objects(second);
        QSet<QString> fresh;
        for (auto it = newObjects.cbegin(); it != newObjects.cend(); ++it) {
            if (oldObjects.value(it.key()) != it.value())
                fresh << it.key();
        }
        QCOMPARE(fresh, expectedNew);
        QCOMPARE(inode(objectPath(second, sha256(after))), inode(second + "/big/" + kPack));
        // The old version's objects stay too: the retired tree is kept (the
        // first library is no object of the new tree: no successor file
        // leads to it).
        const QString firstLibrary = sha256(TestDb::ReadFile(first + "/library.db"));
        for (auto it = oldObjects.cbegin(); it != oldObjects.cend(); ++it)
            QVERIFY2(it.key() == firstLibrary || newObjects.value(it.key()) == it.value(),
                     qPrintable(it.key()));
    }

    // A file published whole before (an older tree, a higher threshold) is
    // read once to be cut when the threshold comes down to it; from then
    // on its index is reused from the previous manifest without reading it.
    void unchangedFileIsCutOnceThenReused()
    {
        ScopedWorkDir work;
        const QString source = work.filePath("source");
        const QString output = work.filePath("output");
        const QByteArray content = randomBytes(3 * kThreshold, 31);
        writeGame(source, content);
        QCOMPARE(publish(source, output, 4 * kThreshold).exitCode, 0);
        QCOMPARE(indexOf(Served(output), kPack), QStringLiteral("NULL"));

        Run run = publish(source, output);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QVERIFY2(run.out.contains("chunking big/" + kPack), qPrintable(run.out));
        QCOMPARE(CopiedPaths(run.out), QStringList());
        const QString index = indexOf(Served(output), kPack);
        const QList<Chunk> chunks = checkedChunks(Served(output), index, content);
        QVERIFY(chunks.size() > 1);

        run = publish(source, output);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QVERIFY2(!run.out.contains("chunking") && !run.out.contains("new chunk index"),
                 qPrintable(run.out));
        QCOMPARE(indexOf(Served(output), kPack), index);
        QVERIFY(!checkedChunks(Served(output), index, content).isEmpty());

        // Back above the threshold: the file is whole again, its row names
        // no index.
        run = publish(source, output, 4 * kThreshold);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(indexOf(Served(output), kPack), QStringLiteral("NULL"));
    }

    // A launcher that read a kept tree's library finds every object it
    // names in the served tree; once no kept tree names an object, the
    // next tree leaves it out.
    void objectsLiveAsLongAsATreeNamesThem()
    {
        ScopedWorkDir work;
        const QString source = work.filePath("source");
        const QString output = work.filePath("output");
        QList<QByteArray> versions;
        QList<QString> indexes;
        for (int version = 0; version < 3; ++version) {
            versions << randomBytes(2 * kThreshold + version * 1000, quint32(20 + version));
            writeGame(source, versions.last());
            QCOMPARE(publish(source, output).exitCode, 0);
            indexes << indexOf(Served(output), kPack);
        }
        const QString served = Served(output);
        for (int version = 0; version < 3; ++version)
            QVERIFY(!checkedChunks(served, indexes.at(version), versions.at(version)).isEmpty());

        // tree-1 retired over a day ago: the next publish prunes it, and
        // what only it named is no object of the new tree.
        const timespec longAgo[2] = {{time(nullptr) - 25 * 3600, 0},
                                     {time(nullptr) - 25 * 3600, 0}};
        QCOMPARE(
            ::utimensat(AT_FDCWD, QFile::encodeName(output + "/tree-1").constData(), longAgo, 0),
            0);
        versions << randomBytes(2 * kThreshold, 23);
        writeGame(source, versions.last());
        QCOMPARE(publish(source, output).exitCode, 0);
        QVERIFY(!QFileInfo::exists(output + "/tree-1"));
        const QMap<QString, quint64> now = objects(Served(output));
        QVERIFY(!now.contains(sha256(versions.at(0))));
        QVERIFY(!now.contains(indexes.at(0)));
        for (int version = 1; version < 4; ++version)
            QVERIFY2(now.contains(sha256(versions.at(version))),
                     qPrintable(QString::number(version)));
        QVERIFY(!checkedChunks(Served(output), indexes.at(1), versions.at(1)).isEmpty());
    }

    // An object that a power cut left empty or short in the served tree
    // (its bytes never reached the disk) is no object: the next publish
    // writes it again, be it a whole file's or a chunk index.
    void damagedObjectIsWrittenAgain_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<bool>("empty");
        for (const char* which : {"file", "index"}) {
            QTest::addRow("%s, empty", which) << QString(which) << true;
            QTest::addRow("%s, short", which) << QString(which) << false;
        }
    }
    void damagedObjectIsWrittenAgain()
    {
        QFETCH(QString, which);
        QFETCH(bool, empty);
        ScopedWorkDir work;
        const QString source = work.filePath("source");
        const QString output = work.filePath("output");
        const QByteArray content = randomBytes(3 * kThreshold, 41);
        writeGame(source, content);
        QCOMPARE(publish(source, output).exitCode, 0);
        const QString index = indexOf(Served(output), kPack);
        const QList<Chunk> chunks = checkedChunks(Served(output), index, content);
        QVERIFY(chunks.size() > 1);
        const QString digest = which == "file" ? sha256("small") : index;
        const QString object = objectPath(Served(output), digest);
        const QByteArray good = TestDb::ReadFile(object);
        QVERIFY(good.size() > 1);
        // A new file under the name, as a lost write leaves it.
        QVERIFY(QFile::remove(object));
        WriteFile(object, empty ? QByteArray() : good.left(good.size() / 2));

        const Run run = publish(source, output);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(TestDb::ReadFile(objectPath(Served(output), digest)), good);
        QCOMPARE(indexOf(Served(output), kPack), index);
        QVERIFY(!checkedChunks(Served(output), index, content).isEmpty());
    }

    // Each publish writes next/<SHA-256 of the library before>, naming the
    // new library (and signature) as objects, and carries the successors
    // of earlier libraries: from any of them a launcher behind a cache
    // that keeps library.db for years reaches the newest.
    void eachPublishLeadsFromTheLibraryBefore()
    {
        ScopedWorkDir work;
        const QString source = work.filePath("source");
        const QString output = work.filePath("output");
        writeGame(source, "v1");
        QStringList libraries;
        for (int version = 1; version <= 3; ++version) {
            WriteFile(source + "/games/big/files/small.txt", QByteArray::number(version));
            QCOMPARE(publish(source, output).exitCode, 0);
            libraries << QFileInfo(Served(output)).canonicalFilePath() + "/library.db";
        }
        const QString served = Served(output);
        QCOMPARE(QDir(served + "/next").entryList(QDir::Files).size(), 2);
        qint64 serial = 0;
        for (int step = 0; step < 2; ++step) {
            const QByteArray from = TestDb::ReadFile(libraries.at(step));
            const QByteArray to = TestDb::ReadFile(libraries.at(step + 1));
            LibrarySuccessor::Link link;
            QVERIFY(LibrarySuccessor::Parse(
                TestDb::ReadFile(served + "/" + LibrarySuccessor::ServerPath(sha256(from))),
                &link));
            QCOMPARE(link.library, sha256(to));
            QCOMPARE(link.librarySize, qint64(to.size()));
            QVERIFY(link.signature.isEmpty()); // no key
            QCOMPARE(TestDb::ReadFile(objectPath(served, link.library)), to);
            QVERIFY(link.serial > serial);
            serial = link.serial;
        }
        // The newest library has no successor yet.
        QVERIFY(!QFileInfo::exists(
            served + "/" +
            LibrarySuccessor::ServerPath(sha256(TestDb::ReadFile(served + "/library.db")))));
    }

    // At most the newest successors are carried (one walk's worth), and
    // one whose library object is no longer whole is dropped, as it leads
    // nowhere.
    void successorsCarriedAreBoundedAndWhole_data()
    {
        QTest::addColumn<int>("earlier"); // successors made up in the served tree
        QTest::addColumn<int>("damaged"); // serial of the one whose object is short; 0: none
        QTest::addColumn<QList<int>>("kept");
        QList<int> all;
        for (int serial = 1; serial < LibrarySuccessor::kMaxSteps; ++serial)
            all << serial;
        QTest::newRow("at the bound") << LibrarySuccessor::kMaxSteps - 1 << 0 << all;
        QList<int> newest = all;
        for (int& serial : newest)
            ++serial;
        QTest::newRow("past the bound") << LibrarySuccessor::kMaxSteps << 0 << newest;
        QTest::newRow("a library object short") << 3 << 2 << QList<int>{1, 3};
    }
    void successorsCarriedAreBoundedAndWhole()
    {
        QFETCH(int, earlier);
        QFETCH(int, damaged);
        QFETCH(QList<int>, kept);
        ScopedWorkDir work;
        const QString source = work.filePath("source");
        const QString output = work.filePath("output");
        writeGame(source, "v1");
        QCOMPARE(publish(source, output).exitCode, 0);
        const QString served = QFileInfo(Served(output)).canonicalFilePath();
        QHash<QString, int> serialOf; // next/ name -> serial
        for (int serial = 1; serial <= earlier; ++serial) {
            const QByteArray library = "library " + QByteArray::number(serial);
            LibrarySuccessor::Link link;
            link.serial = serial;
            link.library = sha256(library);
            link.librarySize = library.size();
            WriteFile(objectPath(served, link.library),
                      serial == damaged ? library.left(3) : library);
            const QString name = LibrarySuccessor::ServerPath(sha256("before " + library));
            WriteFile(served + "/" + name, LibrarySuccessor::Write(link));
            serialOf.insert(name, serial);
        }
        WriteFile(source + "/games/big/files/small.txt", "v2");
        const Run run = publish(source, output);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));

        const QString next = Served(output) + "/next";
        QList<int> carried;
        for (const QString& name : QDir(next).entryList(QDir::Files)) {
            if (serialOf.contains("next/" + name))
                carried << serialOf.value("next/" + name);
        }
        std::sort(carried.begin(), carried.end());
        QCOMPARE(carried, kept);
        // And the new library's own successor beside them.
        QCOMPARE(QDir(next).entryList(QDir::Files).size(), kept.size() + 1);
    }

    // The option's own faults: refused with a message, nothing published.
    void chunkThresholdOption_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("zero") << QStringList{"--chunk-threshold", "0"} << "at least 1";
        QTest::newRow("not a number") << QStringList{"--chunk-threshold", "8M"} << "\"8M\"";
        // SOURCE taken for the value.
        QTest::newRow("no value") << QStringList{"--chunk-threshold"} << "is not a number of bytes";
    }
    void chunkThresholdOption()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        ScopedWorkDir work;
        writeGame(work.filePath("source"), "x");
        const Run run =
            RunProgram(QStringLiteral(KEL_PUBLISH_BINARY),
                       arguments + QStringList{work.filePath("source"), work.filePath("output")});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        QVERIFY(!QFileInfo::exists(work.filePath("output")));
    }
};

QTEST_GUILESS_MAIN(TestPublishObjects)
#include "tst_publishobjects.moc"
