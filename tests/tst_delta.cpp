// Updates of files published in chunks, through the real run and assembly
// against a server on 127.0.0.1: only the chunks the old file lacks are
// fetched, everything else is copied from the disk after its digest
// matched, and anything untrustworthy on the way ends in the whole file.
#include "base/platform.h"
#include "download/chunker.h"
#include "download/chunkindex.h"
#include "download/digest.h"
#include "download/downloadrun.h"
#include "download/objectfetch.h"
#include "download/partialfiles.h"
#include "download/streamingfile.h"
#include "library/gamepaths.h"

#include "support/httpserver.h"
#include "support/portalprocess.h"
#include "support/rawhttpserver.h"
#include "support/runtoend.h"
#include "support/testdb.h"
#include "support/testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include <csignal>

#include <sys/resource.h>

namespace {

const int kRunTimeout = 60000;
const QString kFilePath = QStringLiteral("data/big.pak");
const QString kServerPath = QStringLiteral("nick/data/big.pak");
const QString kLocalPath = QStringLiteral("U1/nick/data/big.pak");
const QString kManifestPath = QStringLiteral("nick/patch.db");

QByteArray RandomBytes(qsizetype size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
    return data;
}

QString Sha256(const QByteArray& data)
{
    Digest digest(Digest::Algorithm::Sha256);
    digest.addData(data);
    return digest.hex();
}

QList<Chunk> Cut(const QByteArray& data)
{
    Chunker chunker;
    chunker.add(data);
    chunker.finish();
    return chunker.takeChunks();
}

// What the publisher lays out for one version of the file: the file
// itself, at its path and as the object named by its SHA-256 (the chunks
// are ranges of it), the index as an object, and a manifest whose row
// names the index. The server's bytes per path are
// kept so that what the launcher fetched can be added up.
// Where the file's bytes are published by content; its chunks are ranges
// of it.
QString ObjectOf(const QByteArray& file)
{
    return GamePaths::ObjectServerPath(Sha256(file));
}

struct Published
{
    QByteArray file;
    QList<Chunk> chunks;
    QByteArray index;
    QString indexSha256;
    QHash<QString, qint64> sizes; // by request target
};

// How the manifest names the file: with its SHA-256 as kel_publish writes
// it, or by MD5 alone (an older publisher: no object to take its chunks
// from); a signed library then pins the manifest (the library's
// patch_sha256). namedSha256, when set, is what the row claims instead of
// the file's own.
struct Naming
{
    bool sha256 = true;
    bool pinned = false;
    QString namedSha256;
    int indexShortBy = 0; // the index's last chunk is listed this many bytes shorter
};

Published Publish(TestHttpServer& server, const QByteArray& file, const Naming& naming = {})
{
    Published p;
    p.file = file;
    p.chunks = Cut(file);
    QList<Chunk> listed = p.chunks;
    if (naming.indexShortBy > 0)
        listed.last().length -= quint64(naming.indexShortBy);
    p.index = ChunkIndex::Write(listed);
    p.indexSha256 = Sha256(p.index);
    const auto put = [&](const QString& path, const QByteArray& body) {
        server.setFile(path, body);
        p.sizes.insert(QLatin1Char('/') + path, body.size());
    };
    put(ObjectOf(file), file);
    put(GamePaths::ObjectServerPath(p.indexSha256), p.index);
    put(kServerPath, file);
    const QString named = naming.namedSha256.isEmpty() ? Sha256(file) : naming.namedSha256;
    TestDb::WriteSql(QStringLiteral("srv/patch.db"),
                     {QStringLiteral("CREATE TABLE files (filepath TEXT, crc TEXT, size INTEGER, "
                                     "platform INTEGER, chunks_sha256 TEXT%1)")
                          .arg(naming.sha256 ? QStringLiteral(", sha256 TEXT") : QString()),
                      QStringLiteral("INSERT INTO files VALUES ('%1', '%2', %3, %4, '%5'%6)")
                          .arg(kFilePath, TestDb::Md5(file))
                          .arg(file.size())
                          .arg(int(CurrentPlatform()))
                          .arg(p.indexSha256)
                          .arg(naming.sha256 ? QStringLiteral(", '%1'").arg(named) : QString())});
    const QByteArray manifest = TestDb::ReadFile(QStringLiteral("srv/patch.db"));
    put(kManifestPath, manifest);
    if (naming.pinned)
        TestDb::WriteSql(
            QStringLiteral("library.db"),
            {QStringLiteral("CREATE TABLE games(uuid, nickname, patch_sha256)"),
             QStringLiteral("INSERT INTO games VALUES('U1', 'nick', '%1')").arg(Sha256(manifest))});
    return p;
}

// Chunks of the new version that the old bytes do not hold.
QList<Chunk> Missing(const QList<Chunk>& wanted, const QByteArray& old)
{
    QSet<QString> have;
    for (const Chunk& c : Cut(old))
        have.insert(c.sha256);
    QList<Chunk> missing;
    for (const Chunk& c : wanted) {
        if (!have.contains(c.sha256)) {
            missing.append(c);
            have.insert(c.sha256);
        }
    }
    return missing;
}

struct Served
{
    qint64 bytes = 0;
    int requests = 0;
    int wholeFile = 0;
};

// sizes: the body each target was answered with (0 for an error page).
// A request for the file whole: at its path, or its object without a range.
bool IsWhole(const TestHttpServer::Request& r, const QString& object)
{
    return r.target == "/" + kServerPath.toLatin1() ||
           (r.target == "/" + object.toLatin1() && r.header("Range").isEmpty());
}

int WholeFetches(const TestHttpServer& server, const QString& object)
{
    int count = 0;
    for (const TestHttpServer::Request& r : server.requests())
        count += IsWhole(r, object) ? 1 : 0;
    return count;
}

Served Count(const TestHttpServer& server, const QHash<QString, qint64>& sizes,
             const QByteArray& manifestTarget, const QString& objectTarget)
{
    Served s;
    for (const TestHttpServer::Request& r : server.requests()) {
        if (r.target == manifestTarget)
            continue; // the manifest is fetched by every run
        ++s.requests;
        // A chunk is a range "bytes=a-b" of its file's object.
        const QByteArray range = r.header("Range");
        const qint64 body = sizes.value(QString::fromLatin1(r.target));
        if (range.startsWith("bytes=") && body > 0) {
            const QList<QByteArray> ends = range.mid(6).split('-');
            const qint64 last = ends.value(1).isEmpty() ? body - 1 : ends.value(1).toLongLong();
            s.bytes += last - ends.value(0).toLongLong() + 1;
        } else {
            s.bytes += body;
        }
        if (IsWhole(r, objectTarget))
            ++s.wholeFile;
    }
    return s;
}

DownloadRun::Settings Settings(quint16 port)
{
    DownloadRun::Settings s;
    s.baseUrl = QStringLiteral("http://127.0.0.1");
    s.port = port;
    s.connections = 4;
    s.retry.backoffMs = 10;
    return s;
}

struct Result
{
    DownloadRun::Summary summary;
    quint64 progressDone = 0; // the last bytesProgress
    quint64 fileFetched = 0;  // itemFetched for the big file
    quint64 fileReused = 0;
    bool ended = false;
};

Result RunPatch(const DownloadRun::Settings& settings,
                const std::function<void(DownloadRun&)>& during = {})
{
    Result result;
    DownloadRun run(TestDb::Game(), DownloadMode::Patch, settings);
    QObject::connect(&run, &DownloadRun::bytesProgress,
                     [&](quint64 done, quint64) { result.progressDone = done; });
    QObject::connect(&run, &DownloadRun::itemFetched,
                     [&](int, const QString& path, quint64 fetched, quint64 reused) {
                         if (path == kServerPath) {
                             result.fileFetched = fetched;
                             result.fileReused = reused;
                         }
                     });
    QSignalSpy finished(&run, &DownloadRun::finished);
    run.start();
    if (during)
        during(run);
    result.ended = finished.count() == 1 || finished.wait(kRunTimeout);
    result.summary = run.summary();
    return result;
}

} // namespace

class TestDelta : public QObject
{
    Q_OBJECT

private slots:
    void update_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("fault");  // what the server gets wrong
        QTest::addColumn<bool>("whole");     // the file ends up fetched whole
        QTest::addColumn<int>("mostChunks"); // most chunks the change may touch
        QTest::addColumn<int>("faultTries"); // requests for the faulty object
        QTest::addColumn<bool>("sha256");    // the manifest names the file's SHA-256

        const QString none;
        QTest::newRow("1 byte flipped")
            << QStringLiteral("flip") << none << false << 2 << 0 << true;
        // The chunks are ranges of the file's object, which its SHA-256
        // names: a row without one is fetched whole.
        QTest::newRow("1 byte flipped, no SHA-256 named")
            << QStringLiteral("flip") << none << true << 2 << 0 << false;
        QTest::newRow("1 byte inserted")
            << QStringLiteral("insert") << none << false << 2 << 0 << true;
        QTest::newRow("1 MiB appended")
            << QStringLiteral("append") << none << false << 3 << 0 << true;
        QTest::newRow("truncated") << QStringLiteral("truncate") << none << false << 1 << 0 << true;
        // Chunks of the old file are not hashed again as they are copied:
        // the file's SHA-256 decides.
        QTest::newRow("player's bytes in a chunk")
            << QStringLiteral("local edit") << none << false << 3 << 0 << true;
        // Refused at each of the run's three tries, then given up.
        // Three tries of the chunk's range, then the object whole.
        QTest::newRow("wrong chunk body")
            << QStringLiteral("flip") << QStringLiteral("wrong chunk") << true << 2 << 4 << true;
        QTest::newRow("index not its digest")
            << QStringLiteral("flip") << QStringLiteral("wrong index") << true << 2 << 3 << true;
        // Not there is not tried again.
        // An index that names itself rightly but describes a file a byte
        // shorter than the row's is not used: not one chunk is asked for.
        QTest::newRow("index one byte short of the row's size")
            << QStringLiteral("flip") << QStringLiteral("index short") << true << 2 << 1 << true;
        // Asked for once as a chunk's range, once whole (then the path).
        QTest::newRow("file's object missing on server")
            << QStringLiteral("insert") << QStringLiteral("missing chunk") << true << 2 << 2
            << true;
        // The old file changes after the read that cut it, before its
        // chunks are copied: the assembled file is not the published one,
        // so it never takes the old one's place; the whole file does.
        // (The changed chunk's range, then the file whole.)
        QTest::newRow("old file changed after it was cut")
            << QStringLiteral("flip") << QStringLiteral("changed after cut") << true << 2 << 2
            << true;
    }
    void update()
    {
        QFETCH(QString, change);
        QFETCH(QString, fault);
        QFETCH(bool, whole);
        QFETCH(int, mostChunks);
        QFETCH(int, faultTries);
        QFETCH(bool, sha256);
        ScopedWorkDir work;
        const QByteArray old = RandomBytes(16 << 20, 7);
        QByteArray published = old;
        QByteArray local = old;
        const qsizetype middle = old.size() / 2;
        if (change == QLatin1String("flip"))
            published[middle] = char(published[middle] ^ 0x5a);
        else if (change == QLatin1String("insert"))
            published.insert(old.size() / 3, 'x');
        else if (change == QLatin1String("append"))
            published += RandomBytes(1 << 20, 9);
        else if (change == QLatin1String("truncate"))
            published.truncate(old.size() * 2 / 3);
        else // the player changed bytes inside a chunk: they must not survive
            local.replace(middle, 4096, QByteArray(4096, 'P'));
        TestDb::WriteFile(kLocalPath, local);

        TestHttpServer server;
        Naming naming;
        naming.sha256 = sha256;
        if (fault == QLatin1String("index short"))
            naming.indexShortBy = 1;
        const Published p = Publish(server, published, naming);
        const QList<Chunk> missing = Missing(p.chunks, local);
        QVERIFY(!missing.isEmpty());
        QVERIFY2(missing.size() <= mostChunks, qPrintable(QString::number(missing.size())));
        QHash<QString, qint64> sizes = p.sizes; // what the server answers with
        QString faulty;
        if (fault == QLatin1String("wrong chunk")) {
            // Ranges of the object come back as other bytes.
            faulty = ObjectOf(published);
            server.setRangesAltered(faulty, published);
        } else if (fault == QLatin1String("wrong index")) {
            faulty = GamePaths::ObjectServerPath(p.indexSha256);
            const QByteArray other = ChunkIndex::Write(Cut(old));
            server.setFile(faulty, other);
            sizes.insert(QLatin1Char('/') + faulty, other.size());
        } else if (fault == QLatin1String("missing chunk")) {
            faulty = ObjectOf(published);
            // A page as long as the file: the fixture cuts a range out of
            // any body, and a range past a short page's end would be a 416.
            server.setStatus(faulty, 404, QByteArray(published.size(), 'g'));
            sizes.insert(QLatin1Char('/') + faulty, 0); // an error page is no object
        } else if (fault == QLatin1String("index short")) {
            faulty = GamePaths::ObjectServerPath(p.indexSha256);
        } else if (fault == QLatin1String("changed after cut")) {
            // The changed chunk arrives slowly (a second before its first
            // byte), so the old file can be changed between its check and
            // the copy of the chunks after that one.
            faulty = ObjectOf(published);
            server.setPieces(faulty, published, int(Chunker::kMaxSize), 1000, QByteArray(),
                             qint64(missing.first().offset));
        }

        DownloadRun::Settings settings = Settings(server.port());
        // When the chunks give way, none is left in flight whose bytes the
        // server sent but the launcher dropped: the count is exact.
        if (whole)
            settings.connections = 1;
        const Result r = RunPatch(settings, [&](DownloadRun&) {
            if (fault != QLatin1String("changed after cut"))
                return;
            QTRY_VERIFY_WITH_TIMEOUT(server.requestCount(faulty) > 0, kRunTimeout);
            // Same size, same file (no new inode), last chunk changed.
            QFile file(kLocalPath);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.seek(file.size() - 4096));
            QVERIFY(file.write(QByteArray(4096, 'C')) == 4096);
        });
        QVERIFY(r.ended);
        QVERIFY2(r.summary.succeeded(), qPrintable(r.summary.text()));
        QCOMPARE(r.summary.stored, 2); // the manifest and the file
        QVERIFY(TestDb::ReadFile(kLocalPath) == published);
        QVERIFY(!QFile::exists(PartialFiles::PartialPath(kLocalPath)));

        const Served served =
            Count(server, sizes, "/" + kManifestPath.toLatin1(), ObjectOf(published));
        qint64 missingBytes = 0;
        for (const Chunk& c : missing)
            missingBytes += qint64(c.length);
        if (!whole) {
            // The index and each missing chunk once; the file itself never.
            QCOMPARE(served.wholeFile, 0);
            QVERIFY(served.requests <= 1 + missing.size());
            QVERIFY2(served.bytes <= p.index.size() + missingBytes,
                     qPrintable(QString::number(served.bytes)));
            // The run's byte count and its summary say the same, the
            // manifest included.
            const quint64 manifest = quint64(p.sizes.value("/" + kManifestPath));
            QCOMPARE(r.summary.bytesFetched, manifest + quint64(served.bytes));
            QCOMPARE(r.progressDone, manifest + quint64(served.bytes));
            // A file that grew: the old last chunk is completed by a range,
            // so only the appended bytes come over the network.
            if (change == QLatin1String("append"))
                QVERIFY(served.bytes - p.index.size() <= published.size() - old.size());
            // The file's own line says the same as the summary.
            QCOMPARE(r.fileFetched, quint64(served.bytes));
            QCOMPARE(r.fileReused, r.summary.bytesReused);
            // Every byte of the new file was either fetched or reused.
            QCOMPARE(r.summary.bytesReused + quint64(served.bytes - p.index.size()),
                     quint64(published.size()));
        } else {
            // Given up on the chunks after their tries, then the whole file
            // once, and nothing the server got wrong ended up on the disk.
            // (Without its object, the file is asked for as the object
            // first, then at its path.)
            QCOMPARE(served.wholeFile, fault == QLatin1String("missing chunk") ? 2 : 1);
            QCOMPARE(server.requestCount(faulty), faultTries);
            // What the chunked attempt fetched counts as well: the summary
            // says what the server sent.
            const quint64 manifest = quint64(p.sizes.value("/" + kManifestPath));
            QCOMPARE(r.summary.bytesFetched, manifest + quint64(served.bytes));
            QCOMPARE(r.fileFetched, quint64(served.bytes));
            // The program log says why the chunks were given up.
            const QByteArray log = TestDb::ReadFile(QStringLiteral("kel.log"));
            QVERIFY(log.contains("fetching the whole file"));
            // Without a key nothing is called signed.
            QVERIFY2(!log.contains("signed"), log.constData());
            if (fault == QLatin1String("index short")) {
                QVERIFY2(log.contains("its chunk index describes"), log.constData());
                QCOMPARE(served.requests, 2); // the index and the whole file
            }
            QVERIFY(served.bytes <= 3 * p.index.size() +
                                        3 * qint64(Chunker::kMaxSize) * missing.size() +
                                        published.size());
            QCOMPARE(r.summary.bytesReused, quint64(0));
        }
    }

    // An intact file is checked by its index when the server gives it, and
    // by its plain digest when it does not: whatever is wrong with the
    // index, an intact file is never fetched again nor reported failed, and
    // the index is asked for with the run's tries only.
    void intactByIndex_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("indexRequests");
        QTest::newRow("index served") << QString() << 1;
        QTest::newRow("index missing") << QStringLiteral("missing") << 1;
        QTest::newRow("index not its digest") << QStringLiteral("wrong") << 3;
        QTest::newRow("index one byte short") << QStringLiteral("short") << 1;
    }
    void intactByIndex()
    {
        QFETCH(QString, fault);
        QFETCH(int, indexRequests);
        ScopedWorkDir work;
        const QByteArray published = RandomBytes(16 << 20, 17);
        TestDb::WriteFile(kLocalPath, published);
        TestHttpServer server;
        Naming naming;
        naming.indexShortBy = fault == QLatin1String("short") ? 1 : 0;
        const Published p = Publish(server, published, naming);
        const QString index = GamePaths::ObjectServerPath(p.indexSha256);
        if (fault == QLatin1String("missing"))
            server.setStatus(index, 404, QByteArray("gone"));
        else if (fault == QLatin1String("wrong"))
            server.setFile(index, ChunkIndex::Write(Cut(RandomBytes(16 << 20, 18))));

        const Result r = RunPatch(Settings(server.port()));
        QVERIFY(r.ended);
        QVERIFY2(r.summary.succeeded(), qPrintable(r.summary.text()));
        QCOMPARE(r.summary.verified, 1);
        QCOMPARE(r.summary.stored, 1); // the manifest
        QCOMPARE(server.requestCount(index), indexRequests);
        QCOMPARE(server.requestCount(ObjectOf(published)), 0);
        QCOMPARE(server.requestCount(kServerPath), 0);
        QVERIFY(TestDb::ReadFile(kLocalPath) == published);
    }

    // With a key, every byte of the new file is pinned: library ->
    // manifest -> chunk index -> chunks -> the file's SHA-256. An index
    // that is not the one the manifest names ends in the whole file; a
    // file that is not the signed one is never put in place, whichever
    // way it came.
    void signedUpdate_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("whole"); // the file was fetched whole after the chunks
        QTest::addColumn<bool>("stored");
        QTest::newRow("good update, by its chunks") << QString() << false << true;
        QTest::newRow("index not the named one") << QStringLiteral("wrong index") << true << true;
        QTest::newRow("file not the signed one") << QStringLiteral("forged") << true << false;
    }
    void signedUpdate()
    {
        QFETCH(QString, fault);
        QFETCH(bool, whole);
        QFETCH(bool, stored);
        ScopedWorkDir work;
        const QByteArray old = RandomBytes(16 << 20, 7);
        QByteArray published = old;
        published[old.size() / 2] = char(published[old.size() / 2] ^ 0x5a);
        TestDb::WriteFile(kLocalPath, old);

        TestHttpServer server;
        Naming naming;
        naming.sha256 = true;
        naming.pinned = true;
        // The signed digest is of other bytes than the server's file, its
        // index and its chunks, which agree with each other and the MD5.
        if (fault == QLatin1String("forged"))
            naming.namedSha256 = Sha256(RandomBytes(16 << 20, 5));
        const Published p = Publish(server, published, naming);
        const QString index = GamePaths::ObjectServerPath(p.indexSha256);
        // The server's bytes under the forged name, so the chunks arrive.
        if (fault == QLatin1String("forged"))
            server.setFile(GamePaths::ObjectServerPath(naming.namedSha256), published);
        if (fault == QLatin1String("wrong index"))
            server.setFile(index, ChunkIndex::Write(Cut(old)));

        DownloadRun::Settings settings = Settings(server.port());
        settings.signedContent = true;
        const FinishedRun run = RunToEnd(settings, DownloadMode::Patch, kRunTimeout);
        QVERIFY(run.ended);
        QCOMPARE(run.summary.succeeded(), stored);
        QCOMPARE(WholeFetches(server, ObjectOf(published)) > 0, whole);
        QVERIFY(server.requestCount(index) >= 1);
        if (stored) {
            QCOMPARE(run.outcomes.value(kServerPath), ItemOutcome::Stored);
            QVERIFY(TestDb::ReadFile(kLocalPath) == published);
        } else {
            QCOMPARE(run.outcomes.value(kServerPath), ItemOutcome::NotSigned);
            QVERIFY(TestDb::ReadFile(kLocalPath) == old); // the old file stays
            QVERIFY(TestDb::ReadFile(QStringLiteral("kel.log"))
                        .contains("the assembled file's SHA-256 is not the one the signed library "
                                  "names"));
        }
    }

    // Chunks and indexes are asked for where whole files are: a mirror
    // that lacks one (not yet in step), sends other bytes under its name,
    // or takes no connection hands the request to the next one at once,
    // and the file is still brought up to date from its chunks.
    void mirrors_data()
    {
        QTest::addColumn<QString>("fault"); // of the first mirror
        QTest::newRow("object not yet on the first mirror") << QStringLiteral("404");
        QTest::newRow("tampered object on the first mirror") << QStringLiteral("tampered");
        QTest::newRow("index not yet on the first mirror") << QStringLiteral("index 404");
        QTest::newRow("first mirror refuses connections") << QStringLiteral("refused");
    }
    void mirrors()
    {
        QFETCH(QString, fault);
        ScopedWorkDir work;
        const QByteArray old = RandomBytes(16 << 20, 7);
        QByteArray published = old;
        published[old.size() / 2] = char(published[old.size() / 2] ^ 0x5a);
        TestDb::WriteFile(kLocalPath, old);

        Naming naming;
        naming.sha256 = true;
        TestHttpServer first;
        TestHttpServer second;
        const Published p = Publish(first, published, naming);
        Publish(second, published, naming);
        const QList<Chunk> missing = Missing(p.chunks, old);
        QVERIFY(!missing.isEmpty());
        // The chunks are ranges of the file's object: a fault of the object
        // is one of each missing chunk.
        const QString object = ObjectOf(published);
        const QString index = GamePaths::ObjectServerPath(p.indexSha256);
        QString faulty = object;
        int asked = int(missing.size()); // requests for the faulty object the second mirror gets
        // (A page as long as the file: the fixture cuts ranges out of any
        // body, and a range past a short page's end would be a 416.)
        if (fault == QLatin1String("404"))
            first.setStatus(object, 404, QByteArray(published.size(), 'n'));
        else if (fault == QLatin1String("tampered"))
            first.setFile(object, RandomBytes(published.size(), 3));
        else if (fault == QLatin1String("index 404")) {
            faulty = index;
            asked = 1;
            first.setStatus(index, 404, "not yet");
        }

        DownloadRun::Settings settings = Settings(first.port());
        settings.retry.failoverStallMs = 2000;
        const quint16 firstPort = fault == QLatin1String("refused") ? ClosedPort() : first.port();
        settings.port = firstPort;
        settings.servers = {{QStringLiteral("http://127.0.0.1"), firstPort},
                            {QStringLiteral("http://127.0.0.1"), second.port()}};
        const Result r = RunPatch(settings);
        QVERIFY(r.ended);
        QVERIFY2(r.summary.succeeded(), qPrintable(r.summary.text()));
        QVERIFY(TestDb::ReadFile(kLocalPath) == published);
        // From the chunks, on no server the whole file.
        QCOMPARE(WholeFetches(first, object) + WholeFetches(second, object), 0);
        QVERIFY(r.summary.bytesReused > 0);
        // The faulty object was asked for once for each piece where it was
        // wrong (until that mirror was skipped), then at the next mirror,
        // which supplied it.
        if (fault != QLatin1String("refused"))
            QVERIFY(first.requestCount(faulty) >= 1 && first.requestCount(faulty) <= asked);
        QCOMPARE(second.requestCount(faulty), asked);
        // The program log says which mirror failed.
        const QByteArray log = TestDb::ReadFile(QStringLiteral("kel.log"));
        QVERIFY2(log.contains(QByteArray::number(firstPort)), log.constData());
        QVERIFY(!log.contains("fetching the whole file"));
    }

    // A chunk is one single range of its file's object, and only a 206 with
    // that very range is taken: a 200 of the whole object (maybe GiB), a
    // 416 or a piece from elsewhere is not the chunk (the file is then
    // fetched whole). A file that grew: its old last chunk is the start of
    // a new chunk, so only the rest of the range is asked for; when the
    // known bytes are not the chunk's start, the whole range is.
    void chunkIsOneRange_data()
    {
        QTest::addColumn<int>("mode");   // RawHttpServer::RangeMode
        QTest::addColumn<int>("prefix"); // 0: none, 1: the chunk's start, 2: other bytes
        QTest::addColumn<int>("result"); // ObjectFetch::Result
        QTest::addColumn<QStringList>("ranges");
        using Mode = RawHttpServer::RangeMode;
        const int fetched = int(ObjectFetch::Result::Fetched);
        // Not the chunk here: another server is asked, or the file is
        // fetched whole; no try is spent on a server that cannot do ranges.
        const int notHere = int(ObjectFetch::Result::Missing);
        const QStringList chunk{QStringLiteral("bytes=300000-899999")};
        QTest::newRow("206 with the range") << int(Mode::Honour) << 0 << fetched << chunk;
        QTest::newRow("206 with the rest of a known start")
            << int(Mode::Honour) << 1 << fetched
            << QStringList{QStringLiteral("bytes=700000-899999")};
        QTest::newRow("known bytes not its start")
            << int(Mode::Honour) << 2 << fetched
            << QStringList{QStringLiteral("bytes=700000-899999"), chunk.first()};
        QTest::newRow("200 with the whole object") << int(Mode::Ignore) << 0 << notHere << chunk;
        // Not the object the index was cut from: tried again, as a damaged
        // body is, at each of the three tries.
        QTest::newRow("416") << int(Mode::Refuse) << 0 << int(ObjectFetch::Result::Failed)
                             << QStringList(3, chunk.first());
        QTest::newRow("206 from another byte") << int(Mode::WrongStart) << 0 << notHere << chunk;
    }
    void chunkIsOneRange()
    {
        QFETCH(int, mode);
        QFETCH(int, prefix);
        QFETCH(int, result);
        QFETCH(QStringList, ranges);
        const bool fetched = result == int(ObjectFetch::Result::Fetched);
        ScopedWorkDir work;
        const QByteArray file = RandomBytes(1200000, 21);
        Chunk chunk;
        chunk.offset = 300000;
        chunk.length = 600000;
        const QByteArray bytes = file.mid(qsizetype(chunk.offset), qsizetype(chunk.length));
        chunk.sha256 = Sha256(bytes);
        const qsizetype known = 400000;
        const QString sha = Sha256(file);
        RawHttpServer raw;
        raw.setRangedFile(GamePaths::ObjectServerPath(sha), file, QByteArray(),
                          RawHttpServer::RangeMode(mode));
        QNetworkAccessManager manager;
        ObjectFetch::Options options;
        options.baseUrl = QStringLiteral("http://127.0.0.1");
        options.port = raw.port();
        options.retry.backoffMs = 10;
        options.limit = qint64(chunk.length);
        options.place = ChunkIndex::Locate(sha.toUpper(), chunk);
        ObjectFetch fetch(&manager, chunk.sha256, options, nullptr);
        if (prefix > 0)
            fetch.setKnownPrefix(prefix == 1 ? bytes.left(known) : RandomBytes(known, 22));
        QSignalSpy done(&fetch, &ObjectFetch::done);
        fetch.start();
        QVERIFY(done.wait(kRunTimeout));
        QCOMPARE(done.first().at(0).value<ObjectFetch::Result>(), ObjectFetch::Result(result));
        QVERIFY(fetch.body() == (fetched ? bytes : QByteArray()));
        QCOMPARE(fetch.prefixUsed(), fetched && prefix == 1 ? quint64(known) : quint64(0));
        // Each request asks for one single range of the file's object.
        const QRegularExpression range(QStringLiteral("\\r\\nRange: *([^\\r]*)"),
                                       QRegularExpression::CaseInsensitiveOption);
        QStringList asked;
        for (const QByteArray& head : raw.heads())
            asked << range.match(QString::fromLatin1(head)).captured(1);
        QCOMPARE(asked, ranges);
        QCOMPARE(raw.requests(), QStringList(ranges.size(), GamePaths::ObjectServerPath(sha)));
    }

    // A chunk the disk does not take ends the file: the assembly does not
    // go on as if it had been written (its digest would still match what
    // was handed to it), so nothing short takes the old file's place.
    // Files this process writes are held to 4 MiB, so the new file, which
    // grew past that, fails while fetched chunks are appended.
    void failedAppendEndsTheFile()
    {
        ScopedWorkDir work;
        const QByteArray old = RandomBytes(3 << 20, 7);
        const QByteArray published = old + RandomBytes(3 << 20, 17);
        TestDb::WriteFile(kLocalPath, old);
        TestHttpServer server;
        const Published p = Publish(server, published);
        struct FileSizeLimit
        {
            rlimit saved{};
            void (*handler)(int) = nullptr;
            FileSizeLimit()
            {
                ::getrlimit(RLIMIT_FSIZE, &saved);
                handler = ::signal(SIGXFSZ, SIG_IGN); // a failed write, not a killed process
                rlimit held = saved;
                held.rlim_cur = rlim_t(4) << 20;
                ::setrlimit(RLIMIT_FSIZE, &held);
            }
            ~FileSizeLimit()
            {
                ::setrlimit(RLIMIT_FSIZE, &saved);
                ::signal(SIGXFSZ, handler);
            }
        };
        DownloadRun::Settings settings = Settings(server.port());
        Result r;
        {
            const FileSizeLimit limit;
            r = RunPatch(settings);
        }
        QVERIFY(r.ended);
        QCOMPARE(r.summary.failures.size(), 1);
        QCOMPARE(r.summary.failures.first().path, kServerPath);
        QCOMPARE(r.summary.failures.first().outcome, ItemOutcome::CouldNotWrite);
        QVERIFY(TestDb::ReadFile(kLocalPath) == old);
        QVERIFY(!QFile::exists(PartialFiles::PartialPath(kLocalPath)));
        QCOMPARE(WholeFetches(server, ObjectOf(published)), 0);
    }

    // Bytes taken from the partial file are checked again as they are
    // copied, even where the file's SHA-256 decides at the end: the
    // assembly rewrites its own partial file, so a chunk found there when
    // it was cut need not be there when its turn comes. One changed in
    // between is fetched, and the file is still made from its chunks, not
    // fetched whole after an assembly that came out wrong.
    void partialChangedAfterCut()
    {
        ScopedWorkDir work;
        const QByteArray published = RandomBytes(16 << 20, 7);
        // An earlier run assembled the first half and was stopped; the old
        // file is gone, so only the partial file has bytes to reuse.
        const QString partial = PartialFiles::PartialPath(kLocalPath);
        TestDb::WriteFile(partial, published.left(published.size() / 2));
        TestHttpServer server;
        Naming naming;
        naming.sha256 = true;
        const Published p = Publish(server, published, naming);
        const QString index = GamePaths::ObjectServerPath(p.indexSha256);
        // The index arrives slowly, so the partial file can be changed
        // after it was cut and before its first chunk is copied.
        server.setPieces(index, p.index, int(p.index.size() / 4) + 1, 250);
        const Chunk& first = p.chunks.first();
        QVERIFY(first.length > 4096);

        const Result r = RunPatch(Settings(server.port()), [&](DownloadRun&) {
            QTRY_VERIFY_WITH_TIMEOUT(server.requestCount(index) > 0, kRunTimeout);
            QFile file(partial);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.write(QByteArray(4096, 'C')) == 4096);
        });
        QVERIFY(r.ended);
        QVERIFY2(r.summary.succeeded(), qPrintable(r.summary.text()));
        QVERIFY(TestDb::ReadFile(kLocalPath) == published);
        QCOMPARE(server.requestCount(kServerPath), 0);
        // The changed chunk came from the server, once: a range of the
        // file's object.
        const QByteArray firstRange = "bytes=0-" + QByteArray::number(first.length - 1);
        int firstFetches = 0;
        for (const TestHttpServer::Request& request : server.requests()) {
            firstFetches += request.target == "/" + ObjectOf(published).toLatin1() &&
                                    request.header("Range") == firstRange
                                ? 1
                                : 0;
        }
        QCOMPARE(firstFetches, 1);
        const QByteArray log = TestDb::ReadFile(QStringLiteral("kel.log"));
        QVERIFY2(!log.contains("fetching the whole file"), log.constData());
    }

    // A first install has nothing on the disk to reuse, yet a big file with
    // an index still comes as its chunks, several ranges of its object in
    // flight at once (one connection is often held to a rate of its own).
    // A server that answers a range with the whole object gets the file
    // fetched whole; a run cut off keeps what it assembled, and the next
    // fetches only the rest.
    void firstInstall_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("ranges in flight at once") << QString();
        QTest::newRow("ranges answered with the whole object") << QStringLiteral("no ranges");
        QTest::newRow("cut off, then resumed") << QStringLiteral("cut");
    }
    void firstInstall()
    {
        QFETCH(QString, fault);
        ScopedWorkDir work;
        const QByteArray published = RandomBytes(16 << 20, 31);
        TestHttpServer server;
        const Published p = Publish(server, published);
        const QString object = ObjectOf(published);
        QVERIFY(p.chunks.size() > 4);
        const QString partial = PartialFiles::PartialPath(kLocalPath);
        const Chunk& last = p.chunks.last();
        DownloadRun::Settings settings = Settings(server.port());
        if (fault == QLatin1String("no ranges")) {
            // A range request gets a 200 with every byte.
            server.setStatus(object, 200, published);
        } else if (fault == QLatin1String("cut")) {
            // The last chunk trickles in; the run is stopped while it waits.
            server.setPieces(object, published, 4096, 200, QByteArray(), qint64(last.offset));
            Result stopped = RunPatch(settings, [&](DownloadRun& run) {
                QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partial).size() >= qint64(last.offset),
                                         kRunTimeout);
                run.cancel();
            });
            QVERIFY(stopped.ended);
            QVERIFY(stopped.summary.cancelled);
            QVERIFY(!QFile::exists(kLocalPath));
            server.setFile(object, published);
            server.clearRequests();
        } else {
            server.holdPath(object);
        }
        const Result r = RunPatch(settings, [&](DownloadRun&) {
            if (!fault.isEmpty())
                return;
            // As many ranges as the run has connections wait at the server
            // together.
            QTRY_COMPARE_WITH_TIMEOUT(server.heldCount(), settings.connections, kRunTimeout);
            server.release();
        });
        QVERIFY(r.ended);
        QVERIFY2(r.summary.succeeded(), qPrintable(r.summary.text()));
        QVERIFY(TestDb::ReadFile(kLocalPath) == published);
        QVERIFY(!QFile::exists(partial));
        const QByteArray log = TestDb::ReadFile(QStringLiteral("kel.log"));
        if (fault == QLatin1String("no ranges")) {
            QCOMPARE(WholeFetches(server, object), 1);
            QVERIFY2(log.contains("fetching the whole file"), log.constData());
            return;
        }
        QCOMPARE(WholeFetches(server, object), 0);
        QVERIFY2(!log.contains("fetching the whole file"), log.constData());
        const Served served = Count(server, p.sizes, "/" + kManifestPath.toLatin1(), object);
        if (fault == QLatin1String("cut")) {
            // What the cut run assembled is not fetched again.
            QVERIFY2(served.bytes <=
                         p.index.size() + qint64(published.size()) - qint64(last.offset),
                     qPrintable(QString::number(served.bytes)));
            QVERIFY(r.summary.bytesReused >= last.offset);
        } else {
            QCOMPARE(served.bytes, p.index.size() + published.size());
            QCOMPARE(served.requests, 1 + int(p.chunks.size()));
        }
    }

    // The words of a file's line after an update.
    void fetchedText()
    {
        QCOMPARE(DownloadRun::FetchedText(QStringLiteral("nick/data/assets.pak"), 3250586,
                                          quint64(4) << 30),
                 QStringLiteral("assets.pak: 3.1 MiB fetched, 4.0 GiB reused"));
        QCOMPARE(DownloadRun::FetchedText(QStringLiteral("nick/data/small.pak"), 2048, 0),
                 QStringLiteral("small.pak: 2.0 KiB fetched"));
    }

    // A run stopped while it assembles (cancelled, or the launcher killed)
    // keeps what it assembled; the next run takes those chunks from the
    // partial file and fetches only the rest.
    void stoppedDuringAssembly_data()
    {
        QTest::addColumn<bool>("kill");
        QTest::newRow("cancelled") << false;
        QTest::newRow("launcher killed") << true;
    }
    void stoppedDuringAssembly()
    {
        QFETCH(bool, kill);
        ScopedWorkDir work;
        const QByteArray old = RandomBytes(16 << 20, 7);
        // New bytes at the start (fetched first) and at the end (fetched
        // last, slowly); the middle is the old file's.
        const QByteArray head = RandomBytes(3 << 20, 11);
        const QByteArray tail = RandomBytes(2 << 20, 13);
        const QByteArray published = head + old.mid(1 << 20) + tail;
        TestDb::WriteFile(kLocalPath, old);

        TestHttpServer first;
        const Published p = Publish(first, published);
        const QList<Chunk> missing = Missing(p.chunks, old);
        const Chunk& last = missing.last();
        QVERIFY(last.offset > quint64(published.size() - tail.size() - (4 << 20)));
        // The last missing chunk trickles in, so the run is stopped while it
        // waits for it with everything before it assembled.
        first.setPieces(ObjectOf(published), published, 4096, 200, QByteArray(),
                        qint64(last.offset));
        const QString partial = PartialFiles::PartialPath(kLocalPath);
        if (kill) {
            // The real launcher, unattended, killed without a chance to
            // tidy up.
            TestDb::WriteLibrary(QStringLiteral("srv/library.db"),
                                 {{"Game", "U1", "nick", QVariant(), "", 1, 0}});
            first.setFile(QStringLiteral("library.db"),
                          TestDb::ReadFile(QStringLiteral("srv/library.db")));
            PortalProcess::WriteSettings(QDir::currentPath(), first.port());
            PortalProcess portal;
            QVERIFY2(portal.start(
                         {QStringLiteral("-uuid"), QStringLiteral("U1"), QStringLiteral("-patch")}),
                     qPrintable(portal.report()));
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partial).size() >= qint64(last.offset) ||
                                         !portal.isRunning(),
                                     kRunTimeout);
            QVERIFY2(portal.isRunning(), qPrintable(portal.report()));
            portal.raw().kill();
            QVERIFY(portal.raw().waitForFinished(kRunTimeout));
        } else {
            Result stopped = RunPatch(Settings(first.port()), [&](DownloadRun& run) {
                QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partial).size() >= qint64(last.offset),
                                         kRunTimeout);
                run.cancel();
            });
            QVERIFY(stopped.ended);
            QVERIFY(stopped.summary.cancelled);
        }
        QVERIFY(TestDb::ReadFile(kLocalPath) == old); // nothing put in place
        QVERIFY(TestDb::ReadFile(partial).left(qsizetype(last.offset)) ==
                published.left(qsizetype(last.offset)));

        // The old file is gone as well: only the partial file can supply the
        // new head.
        QFile::remove(kLocalPath);
        TestHttpServer second;
        const Published again = Publish(second, published);
        const Result r = RunPatch(Settings(second.port()));
        QVERIFY(r.ended);
        QVERIFY2(r.summary.succeeded(), qPrintable(r.summary.text()));
        QVERIFY(TestDb::ReadFile(kLocalPath) == published);
        const Served served =
            Count(second, again.sizes, "/" + kManifestPath.toLatin1(), ObjectOf(published));
        QCOMPARE(served.wholeFile, 0);
        const QList<Chunk> lacking = Missing(p.chunks, published.left(qsizetype(last.offset)));
        qint64 lackingBytes = 0;
        for (const Chunk& c : lacking)
            lackingBytes += qint64(c.length);
        QVERIFY2(served.bytes <= again.index.size() + lackingBytes,
                 qPrintable(QString::number(served.bytes)));
        QVERIFY(r.summary.bytesReused >= last.offset);
    }
};

QTEST_GUILESS_MAIN(TestDelta)
#include "tst_delta.moc"
