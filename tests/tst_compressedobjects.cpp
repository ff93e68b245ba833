// Compressed objects: zstd frames beside a file's plain object, decoded by
// the launcher as they arrive and never past the size the manifest names;
// a whole file, a cut one continued from its frame, and a chunk as one
// range of the compressed object, each against a server on 127.0.0.1.
#include "download/chunkindex.h"
#include "download/compressedform.h"
#include "download/digest.h"
#include "download/fetch.h"
#include "download/filesink.h"
#include "download/filetransfer.h"
#include "download/objectfetch.h"
#include "download/serverlist.h"
#include "download/zstdstream.h"
#include "library/gamepaths.h"

#include "base/platform.h"
#include "support/httpserver.h"
#include "support/publishtools.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "testpaths.h"

#include <zstd.h>

#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

namespace {

const int kTimeout = 30000;
const QString kServerPath = QStringLiteral("nick/data/a.pak");
const QString kLocalPath = QStringLiteral("U1/nick/data/a.pak");

QString Sha256(const QByteArray& data)
{
    Digest digest(Digest::Algorithm::Sha256);
    digest.addData(data);
    return digest.hex();
}

// Text that compresses well but is not one byte repeated: each frame of it
// differs from the others.
QByteArray Text(qsizetype size, int seed = 0)
{
    QByteArray text;
    for (int i = seed; text.size() < size; ++i)
        text += "line " + QByteArray::number(i * 7919 % 100003) + " of the level data\n";
    return text.left(size);
}

QByteArray Noise(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(17);
    for (char& c : bytes)
        c = char(generator.bounded(256));
    return bytes;
}

QByteArray Frame(QByteArrayView plain)
{
    QByteArray out(qsizetype(ZSTD_compressBound(size_t(plain.size()))), Qt::Uninitialized);
    const size_t n =
        ZSTD_compress(out.data(), size_t(out.size()), plain.data(), size_t(plain.size()), 3);
    out.resize(qsizetype(n));
    return out;
}

// data cut into frames of pieceSize, as the publisher makes them: the
// compressed object, and the frames the manifest lists.
QByteArray Frames(const QByteArray& data, qsizetype pieceSize,
                  QList<CompressedForm::Frame>* frames = nullptr)
{
    QByteArray object;
    for (qsizetype at = 0; at < data.size(); at += pieceSize) {
        const QByteArray frame =
            Frame(QByteArrayView(data).sliced(at).first(qMin(pieceSize, data.size() - at)));
        if (frames)
            frames->append({quint64(qMin(pieceSize, data.size() - at)), quint64(frame.size())});
        object += frame;
    }
    return object;
}

// A frame whose header asks for a 128 MiB window, as a stream of unknown
// length with a long window is made.
QByteArray WideWindowFrame(const QByteArray& plain)
{
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 27);
    QByteArray out(qsizetype(ZSTD_compressBound(size_t(plain.size()))) + 64, Qt::Uninitialized);
    ZSTD_inBuffer in{plain.constData(), size_t(plain.size()), 0};
    ZSTD_outBuffer o{out.data(), size_t(out.size()), 0};
    // Given piece by piece, the length is not known when the header is
    // written: the window stays the one asked for.
    while (in.pos < in.size)
        ZSTD_compressStream2(context, &o, &in, ZSTD_e_continue);
    ZSTD_inBuffer none{nullptr, 0, 0};
    while (ZSTD_compressStream2(context, &o, &none, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(context);
    out.resize(qsizetype(o.pos));
    return out;
}

RunDefaults::RetryPolicy QuickRetry()
{
    RunDefaults::RetryPolicy retry;
    retry.attempts = 2;
    retry.backoffMs = 20;
    return retry;
}

// The row of the file named by the SHA-256 of plain, compressed as frames.
DownloadItem CompressedItem(const QByteArray& plain, const QList<CompressedForm::Frame>& frames)
{
    DownloadItem item;
    item.sha256 = Sha256(plain);
    item.size = quint64(plain.size());
    item.serverPath = kServerPath;
    item.path = item.serverPath;
    item.localPath = kLocalPath;
    item.frames = frames;
    return item;
}

// The one server on loopback at port.
std::shared_ptr<ServerList> ServerAt(quint16 port)
{
    return std::make_shared<ServerList>(
        QList<Mirrors::Server>{{QStringLiteral("http://127.0.0.1"), port}});
}

// A whole-file transfer of item from the one server at port.
FileTransfer::Options TransferFrom(quint16 port, const DownloadItem& item)
{
    FileTransfer::Options options;
    options.port = port;
    options.retry = QuickRetry();
    options.limit = item.size;
    options.servers = ServerAt(port);
    return options;
}

// One whole file fetched into its partial file from the one server at
// server's port: the file named by the SHA-256 of plain, whose manifest row
// lists frames.
struct FileFetch
{
    FileFetch(const QByteArray& plain, const QList<CompressedForm::Frame>& frames, quint16 port)
        : item(CompressedItem(plain, frames))
    {
        Fetch::Options options;
        options.port = port;
        options.retry = QuickRetry();
        options.limit = item.size;
        options.servers = ServerAt(port);
        sink = std::make_unique<FileSink>(item, FileSink::Options(),
                                          ServerCursor(options.servers, item, port).identity());
        if (!sink->begin(nullptr, 0, PartialInfo()))
            qFatal("the partial file cannot be opened");
        fetch = std::make_unique<Fetch>(&manager, item, options, sink.get(), nullptr);
        connect();
    }

    void connect()
    {
        QObject::connect(fetch.get(), &Fetch::done, fetch.get(),
                         [this](ItemOutcome o, const QString& why) {
                             outcome = o;
                             reason = why;
                             ended = true;
                         });
        QObject::connect(fetch.get(), &Fetch::arrived, fetch.get(),
                         [this](quint64 bytes) { wire += bytes; });
    }

    DownloadItem item;
    QNetworkAccessManager manager;
    std::unique_ptr<FileSink> sink;
    std::unique_ptr<Fetch> fetch;
    bool ended = false;
    ItemOutcome outcome = ItemOutcome::Stored;
    QString reason;
    quint64 wire = 0;
};

QString CompressedPath(const QByteArray& plain)
{
    return CompressedForm::ServerPath(Sha256(plain));
}

// A game published with kel_publish and installed by the launcher, the
// published tree served by the fixture server (which records each
// request's headers).
const QString kUuid = QStringLiteral("c0ffee00-compressed");
const QString kNick = QStringLiteral("packed");

QString ClientName()
{
    return QStringLiteral("client_%1_1_0").arg(QLatin1String(PlatformName(CurrentPlatform())));
}

// Files that compress (one of them large enough to be chunked) and one
// that does not.
QMap<QString, QByteArray> GameFiles()
{
    return {
        {"readme.txt", "Packed, a test game.\n"},
        {"data/levels.txt", Text(600000)},
        {"data/noise.bin", Noise(300000)},
        {"data/big.txt", Text(3 << 20, 3)},
    };
}

// The files above whose compressed form saves at least 5%: the readme is
// too short for it, the noise does not compress.
bool Compressible(const QString& path)
{
    return path == QLatin1String("data/levels.txt") || path == QLatin1String("data/big.txt");
}

void WriteSource(const QString& source, const QMap<QString, QByteArray>& files)
{
    PublishTools::WriteGameIni(source, kNick, {"title = Packed", "uuid = " + kUuid});
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        TestDb::WriteFile(source + "/games/" + kNick + "/files/" + it.key(), it.value());
    const QString client = source + "/clients/" + ClientName() + "/" + ClientProgramName();
    QDir().mkpath(QFileInfo(client).path());
    QFile::remove(client);
    QFile::copy(QStringLiteral(KEL_CLIENT_BINARY), client);
}

PublishTools::Run PublishWith(const QStringList& options, const QString& source,
                              const QString& output)
{
    return PublishTools::RunProgram(QStringLiteral(KEL_PUBLISH_BINARY),
                                    options + QStringList{source, output});
}

// kel_portal -uuid <uuid> <mode> -start against the server at port.
PublishTools::Run RunLauncher(const QString& portal, quint16 port, const QString& mode)
{
    TestDb::WriteFile(
        portal + "/kel_portal.ini",
        QStringLiteral("[web]\nurl = http://127.0.0.1\nport = %1\n").arg(port).toUtf8());
    const QString report = portal + "/client-report.txt";
    QFile::remove(report);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("KEL_CLIENT_REPORT", report);
    const PublishTools::Run run =
        PublishTools::RunProgram(QStringLiteral(KEL_PORTAL_BINARY),
                                 {"-uuid", kUuid, mode, "-start"}, portal, environment, 120000);
    // The client the launcher started outlives it: its report is awaited,
    // so that it is not written into a folder being removed.
    if (run.exitCode == 0 &&
        !QTest::qWaitFor([&report] { return QFileInfo(report).size() > 0; }, 20000))
        qWarning("the client wrote no report");
    return run;
}

void VerifyInstalled(const QString& portal, const QMap<QString, QByteArray>& files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY2(TestDb::ReadFile(portal + "/" + kUuid + "/" + kNick + "/" + it.key()) ==
                     it.value(),
                 qPrintable(it.key()));
}

QStringList Targets(const QList<TestHttpServer::Request>& requests)
{
    QStringList targets;
    for (const TestHttpServer::Request& request : requests)
        targets << QString::fromLatin1(request.target).mid(1);
    return targets;
}

} // namespace

class TestCompressedObjects : public QObject
{
    Q_OBJECT

private slots:
    // The decoder alone, fed in small pieces as a network delivers them.
    void decoderBound_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<quint64>("bound");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("frameEnd");

        const QByteArray plain = Text(300000);
        const QByteArray two = Frames(plain, 150000);
        using S = ZstdStream::Status;
        QTest::newRow("two frames, bound at their size")
            << two << quint64(300000) << int(S::Ok) << true;
        QTest::newRow("two frames, bound one byte short")
            << two << quint64(299999) << int(S::TooLong) << false;
        // 64 MiB of zeros in a few KB: stopped at the bound, not decoded.
        QTest::newRow("small input, huge output")
            << Frame(QByteArray(64 << 20, '\0')) << quint64(1 << 20) << int(S::TooLong) << false;
        QTest::newRow("not zstd") << Noise(5000) << quint64(1 << 20) << int(S::Damaged) << false;
        QTest::newRow("cut inside a frame")
            << two.left(two.size() - 10) << quint64(300000) << int(S::Ok) << false;
        // A frame may not make the decoder take more memory than frames of
        // a chunk need.
        QTest::newRow("window over the limit")
            << WideWindowFrame(Text(1 << 20)) << quint64(1 << 20) << int(S::Damaged) << false;
    }
    void decoderBound()
    {
        QFETCH(QByteArray, input);
        QFETCH(quint64, bound);
        QFETCH(int, status);
        QFETCH(bool, frameEnd);

        ZstdStream stream(bound);
        QByteArray out;
        ZstdStream::Status last = ZstdStream::Status::Ok;
        for (qsizetype at = 0; at < input.size() && last == ZstdStream::Status::Ok; at += 1000)
            last = stream.feed(
                QByteArrayView(input).sliced(at).first(qMin<qsizetype>(1000, input.size() - at)),
                [&out](QByteArrayView bytes) {
                    out.append(bytes);
                    return true;
                });
        QCOMPARE(int(last), status);
        QVERIFY(quint64(out.size()) <= bound);
        QCOMPARE(stream.produced(), quint64(out.size()));
        if (last == ZstdStream::Status::Ok)
            QCOMPARE(stream.atFrameEnd(), frameEnd);
        if (frameEnd)
            QCOMPARE(out, Text(300000));
        if (last != ZstdStream::Status::Ok)
            QVERIFY(!stream.reason().isEmpty());
    }

    // A manifest's frames text is taken only when it describes the file.
    void framesText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("taken");
        QTest::newRow("two frames") << "100:40 50:50" << true;
        QTest::newRow("one frame") << "150:90" << true;
        QTest::newRow("short of the file") << "100:40 49:50" << false;
        QTest::newRow("past the file") << "100:40 51:50" << false;
        QTest::newRow("an empty frame") << "100:40 0:9 50:50" << false;
        QTest::newRow("nothing stored") << "100:0 50:50" << false;
        QTest::newRow("kept plain") << "" << false;
        QTest::newRow("not numbers") << "a:b" << false;
        QTest::newRow("two spaces") << "100:40  50:50" << false;
    }
    void framesText()
    {
        QFETCH(QString, text);
        QFETCH(bool, taken);
        QList<CompressedForm::Frame> frames;
        QCOMPARE(CompressedForm::Parse(text, 150, &frames), taken);
        QCOMPARE(frames.isEmpty(), !taken);
        if (taken)
            QCOMPARE(CompressedForm::Write(frames), text);
    }

    // A whole file from its compressed object: stored only when it decodes
    // to the file's bytes, no more.
    void wholeFile_data()
    {
        QTest::addColumn<QByteArray>("served"); // the compressed object on the server
        // The manifest names the served object's length as one frame, so
        // only what it decodes to can be wrong; otherwise it lists the
        // frames of the file's own compressed object.
        QTest::addColumn<bool>("namedAsServed");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("reason");

        const QByteArray plain = Text(300000);
        QByteArray longer = plain;
        longer.append('!');
        QByteArray other = plain;
        other[200000] = '#';
        QTest::newRow("the file") << Frames(plain, 100000) << false << int(ItemOutcome::Stored)
                                  << QString();
        QTest::newRow("exactly the file in one frame")
            << Frame(plain) << true << int(ItemOutcome::Stored) << QString();
        QTest::newRow("one byte more") << Frame(longer) << true << int(ItemOutcome::DigestMismatch)
                                       << QStringLiteral("decodes to more than the 300000 bytes");
        QTest::newRow("other bytes")
            << Frame(other) << true << int(ItemOutcome::DigestMismatch) << QString();
        QTest::newRow("a bomb") << Frame(QByteArray(256 << 20, 'a')) << true
                                << int(ItemOutcome::DigestMismatch)
                                << QStringLiteral("decodes to more than");
        QTest::newRow("not zstd") << Noise(4000) << true << int(ItemOutcome::DigestMismatch)
                                  << QStringLiteral("damaged");
        QTest::newRow("more than its stored length")
            << Frames(plain, 100000) + Frame(Text(10)) << false << int(ItemOutcome::TransferFailed)
            << QStringLiteral("bytes of the compressed object");
        QTest::newRow("ends inside a frame")
            << Frames(plain, 100000).chopped(20) << false << int(ItemOutcome::TransferFailed)
            << QStringLiteral("ends inside a frame");
        // A tree without it (a mirror not yet in step, or published
        // without compression): the path of today, plain.
        QTest::newRow("missing: the path of today")
            << QByteArray() << false << int(ItemOutcome::Stored) << QString();
    }
    void wholeFile()
    {
        QFETCH(QByteArray, served);
        QFETCH(bool, namedAsServed);
        QFETCH(int, outcome);
        QFETCH(QString, reason);
        ScopedWorkDir work;
        const QByteArray plain = Text(300000);
        QList<CompressedForm::Frame> frames;
        Frames(plain, 100000, &frames);
        if (namedAsServed)
            frames = {{quint64(plain.size()), quint64(served.size())}};

        TestHttpServer server;
        if (!served.isEmpty())
            server.setFile(CompressedPath(plain), served);
        server.setFile(kServerPath, plain);
        FileFetch subject(plain, frames, server.port());
        subject.fetch->start();
        QTRY_VERIFY_WITH_TIMEOUT(subject.ended, kTimeout);
        QVERIFY2(subject.reason.contains(reason), qPrintable(subject.reason));
        QCOMPARE(int(subject.outcome), outcome);
        QVERIFY(server.requestCount(CompressedPath(plain)) > 0);
        if (outcome == int(ItemOutcome::Stored)) {
            QCOMPARE(TestDb::ReadFile(kLocalPath, QByteArray()), plain);
            if (!served.isEmpty()) {
                // Only the compressed bytes came over the wire.
                QCOMPARE(server.requestCount(kServerPath), 0);
                QCOMPARE(subject.wire, quint64(served.size()));
            }
        } else {
            // Refused, not taken from the path either: the object the
            // manifest names is wrong, not missing.
            QCOMPARE(server.requestCount(kServerPath), 0);
            QVERIFY(!QFile::exists(kLocalPath));
            QVERIFY(QFileInfo(PartialFiles::PartialPath(kLocalPath)).size() <=
                    qint64(plain.size()));
        }
    }

    // A file's progress counts the bytes that travel: the compressed
    // object's, against its length.
    void progressCountsWireBytes()
    {
        ScopedWorkDir work;
        const QByteArray plain = Text(300000);
        QList<CompressedForm::Frame> frames;
        const QByteArray object = Frames(plain, 100000, &frames);
        TestHttpServer server;
        server.setFile(CompressedPath(plain), object);
        const DownloadItem item = CompressedItem(plain, frames);
        FileTransfer::Options options = TransferFrom(server.port(), item);
        QNetworkAccessManager manager;
        FileTransfer transfer(&manager, item, options, nullptr);
        QSignalSpy progress(&transfer, &FileTransfer::progress);
        QSignalSpy done(&transfer, &FileTransfer::done);
        transfer.start();
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, kTimeout);
        QCOMPARE(done.first().at(0).value<ItemOutcome>(), ItemOutcome::Stored);
        QCOMPARE(TestDb::ReadFile(kLocalPath, QByteArray()), plain);
        QVERIFY(!progress.isEmpty());
        for (const QList<QVariant>& report : progress)
            QCOMPARE(report.at(1).toULongLong(), quint64(object.size()));
        QCOMPARE(progress.last().at(0).toULongLong(), quint64(object.size()));
    }

    // A partial file kept by an earlier run (the launcher closed during a
    // compressed transfer) is continued from its last frame's start.
    void resumesInALaterRun()
    {
        ScopedWorkDir work;
        const QByteArray plain = Text(200000) + Noise(100000) + Text(150000, 5);
        QList<CompressedForm::Frame> frames;
        const QByteArray object = Frames(plain, 150000, &frames);
        // Fast up to the second frame, then slowly: the launcher closes
        // there.
        TestHttpServer server;
        server.setPieces(CompressedPath(plain), object, 4096, 50, "\"z1\"",
                         qint64(frames[0].stored) + 1000);
        const DownloadItem item = CompressedItem(plain, frames);
        FileTransfer::Options options = TransferFrom(server.port(), item);
        QNetworkAccessManager manager;
        quint64 kept = 0;
        {
            FileTransfer first(&manager, item, options, nullptr);
            QSignalSpy progress(&first, &FileTransfer::progress);
            QSignalSpy done(&first, &FileTransfer::done);
            first.start();
            QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() &&
                                         progress.last().at(0).toULongLong() > frames[0].stored,
                                     kTimeout);
            first.cancel();
            QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, kTimeout);
            QCOMPARE(done.first().at(0).value<ItemOutcome>(), ItemOutcome::Cancelled);
            kept = quint64(QFileInfo(PartialFiles::PartialPath(kLocalPath)).size());
        }
        // The first frame whole, maybe some blocks of the second.
        QVERIFY2(kept >= frames[0].size && kept < frames[0].size + frames[1].size,
                 qPrintable(QString::number(kept)));

        server.setFile(CompressedPath(plain), object);
        server.clearRequests();
        options.servers = ServerAt(server.port());
        FileTransfer second(&manager, item, options, nullptr);
        QSignalSpy progress(&second, &FileTransfer::progress);
        QSignalSpy done(&second, &FileTransfer::done);
        second.start();
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, kTimeout);
        QCOMPARE(done.first().at(0).value<ItemOutcome>(), ItemOutcome::Stored);
        QCOMPARE(TestDb::ReadFile(kLocalPath, QByteArray()), plain);
        const QList<TestHttpServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].header("Range"),
                 "bytes=" + QByteArray::number(frames[0].stored) + "-");
        // The kept bytes count up to their frame's start before the transfer.
        QCOMPARE(progress.first().at(0).toULongLong(), frames[0].stored);
    }

    // A transfer cut in the second frame goes on from that frame's start in
    // the compressed object; what the partial file holds is not written twice.
    void cutTransferResumes_data()
    {
        QTest::addColumn<qint64>("cutAfter"); // bytes of the compressed object sent first
        QTest::addColumn<int>("resumeFrame");
        QTest::newRow("inside the second frame") << qint64(-20) << 1;
        QTest::newRow("inside the first frame") << qint64(30) << 0;
    }
    void cutTransferResumes()
    {
        QFETCH(qint64, cutAfter);
        QFETCH(int, resumeFrame);
        ScopedWorkDir work;
        QByteArray plain = Text(200000);
        plain += Noise(100000); // a frame that stays about its size
        plain += Text(150000, 5);
        QList<CompressedForm::Frame> frames;
        const QByteArray object = Frames(plain, 150000, &frames);
        QCOMPARE(frames.size(), 3);
        // "-20": twenty bytes before the end of the second frame.
        const qint64 cut =
            cutAfter < 0 ? qint64(frames[0].stored + frames[1].stored) + cutAfter : cutAfter;

        TestHttpServer server;
        server.setCutAfter(CompressedPath(plain), object, cut);
        server.holdAfter(1);
        FileFetch subject(plain, frames, server.port());
        subject.fetch->start();
        QTRY_COMPARE_WITH_TIMEOUT(server.heldCount(), 1, kTimeout);
        server.setFile(CompressedPath(plain), object);
        server.release();
        QTRY_VERIFY_WITH_TIMEOUT(subject.ended, kTimeout);
        QCOMPARE(int(subject.outcome), int(ItemOutcome::Stored));
        QCOMPARE(TestDb::ReadFile(kLocalPath, QByteArray()), plain);

        const QList<TestHttpServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[0].header("Range"), QByteArray());
        const CompressedForm::Position from =
            CompressedForm::Find(frames, resumeFrame == 0 ? 0 : frames[0].size);
        QCOMPARE(from.index, resumeFrame);
        QCOMPARE(requests[1].header("Range"),
                 resumeFrame == 0 ? QByteArray()
                                  : "bytes=" + QByteArray::number(from.storedOffset) + "-");
        QCOMPARE(subject.wire, quint64(cut) + quint64(object.size()) - from.storedOffset);
    }

    // A chunk of a compressed file is its frame: one range of the
    // compressed object, decoded, checked against the chunk's digest.
    void chunkIsOneRange_data()
    {
        QTest::addColumn<bool>("longer"); // the frame there decodes past the chunk
        QTest::newRow("its frame") << false;
        QTest::newRow("a frame one byte longer") << true;
    }
    void chunkIsOneRange()
    {
        QFETCH(bool, longer);
        const QByteArray plain = Text(300000);
        QList<CompressedForm::Frame> frames;
        QByteArray object = Frames(plain, 100000, &frames);
        DownloadItem file;
        file.sha256 = Sha256(plain);
        file.size = quint64(plain.size());
        file.frames = frames;
        Chunk chunk;
        chunk.offset = 100000;
        chunk.length = 100000;
        chunk.sha256 = Sha256(plain.mid(100000, 100000));
        if (longer) {
            // The second frame there decodes to one byte more than the
            // chunk; the manifest names its stored length as it is.
            const QByteArray frame = Frame(plain.mid(100000, 100000) + "!");
            object = object.left(qsizetype(frames[0].stored)) + frame +
                     object.mid(qsizetype(frames[0].stored + frames[1].stored));
            frames[1].stored = quint64(frame.size());
            file.frames = frames;
        }
        const ChunkIndex::Place place = ChunkIndex::Locate(file, chunk);
        QCOMPARE(place.serverPath, CompressedPath(plain));
        QCOMPARE(place.offset, frames[0].stored);
        QCOMPARE(place.length, frames[1].stored);
        QCOMPARE(place.size, chunk.length);
        TestHttpServer server;
        server.setFile(CompressedPath(plain), object);
        QNetworkAccessManager manager;
        ObjectFetch::Options options;
        options.baseUrl = server.baseUrl();
        options.port = server.port();
        options.retry = QuickRetry();
        options.limit = qint64(chunk.length);
        options.place = place;
        ObjectFetch fetch(&manager, chunk.sha256, options, nullptr);
        QSignalSpy done(&fetch, &ObjectFetch::done);
        fetch.start();
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, kTimeout);
        const auto result = done.first().at(0).value<ObjectFetch::Result>();
        const QList<TestHttpServer::Request> requests = server.requests();
        QVERIFY(!requests.isEmpty());
        for (const TestHttpServer::Request& request : requests) {
            QCOMPARE(request.target, "/" + CompressedPath(plain).toLatin1());
            QCOMPARE(request.header("Range"),
                     "bytes=" + QByteArray::number(place.offset) + '-' +
                         QByteArray::number(place.offset + place.length - 1));
        }
        if (!longer) {
            QCOMPARE(result, ObjectFetch::Result::Fetched);
            QCOMPARE(fetch.body(), plain.mid(100000, 100000));
            QCOMPARE(fetch.bytesReceived(), place.length);
        } else {
            QCOMPARE(result, ObjectFetch::Result::Failed);
            QVERIFY(fetch.body().isEmpty());
        }
    }

    // The whole road: kel_publish, a server, the launcher's install.
    void publishAndInstall_data()
    {
        QTest::addColumn<bool>("compress");
        QTest::addColumn<bool>("dropCompressed"); // every .zst removed from the served tree
        QTest::newRow("published with --compress") << true << false;
        QTest::newRow("compressed objects gone from the server") << true << true;
        QTest::newRow("published plain") << false << false;
    }
    void publishAndInstall()
    {
        QFETCH(bool, compress);
        QFETCH(bool, dropCompressed);
        ScopedWorkDir work;
        const QString source = work.filePath("source");
        const QString output = work.filePath("output");
        const QString portal = work.filePath("portal");
        const QMap<QString, QByteArray> files = GameFiles();
        WriteSource(source, files);
        QStringList options = {"--chunk-threshold", "1048576"};
        if (compress)
            options << "--compress";
        const PublishTools::Run publish = PublishWith(options, source, output);
        QVERIFY2(publish.exitCode == 0, qPrintable(publish.err));
        const QString served = PublishTools::Served(output);
        if (compress) {
            // Three of the five contents compress: two files and the marker.
            QVERIFY2(publish.out.contains("compressed: 3 of 5 game file contents (3 compressed "
                                          "now)"),
                     qPrintable(publish.out));
            for (auto it = files.cbegin(); it != files.cend(); ++it) {
                // Older launchers find every plain object and path.
                QCOMPARE(TestDb::ReadFile(served + "/" +
                                          GamePaths::ObjectServerPath(Sha256(it.value()))),
                         it.value());
                QCOMPARE(QFile::exists(served + "/" + CompressedPath(it.value())),
                         Compressible(it.key()));
            }
            QCOMPARE(PublishTools::QueryRows(served + "/" + kNick + "/patch.db",
                                             "SELECT DISTINCT stored_frames FROM files WHERE "
                                             "filepath='data/noise.bin'"),
                     QStringList(QString()));
        }
        if (dropCompressed) {
            for (auto it = files.cbegin(); it != files.cend(); ++it)
                QFile::remove(served + "/" + CompressedPath(it.value()));
        }
        TestHttpServer server;
        server.serveFolder(served);
        QDir().mkpath(portal);
        const PublishTools::Run launcher = RunLauncher(portal, server.port(), "-download");
        QVERIFY2(launcher.exitCode == 0, qPrintable(launcher.out + launcher.err));
        VerifyInstalled(portal, files);

        const QStringList targets = Targets(server.requests());
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            // The compressed object where the manifest lists one, else the
            // plain object; without the compressed object on the server,
            // the path of today.
            const bool listed = compress && Compressible(it.key());
            const QString plainObject = GamePaths::ObjectServerPath(Sha256(it.value()));
            QVERIFY2(targets.contains(CompressedPath(it.value())) == listed, qPrintable(it.key()));
            QVERIFY2(targets.contains(plainObject) == !listed, qPrintable(it.key()));
            QVERIFY2(targets.contains(kNick + "/" + it.key()) == (listed && dropCompressed),
                     qPrintable(it.key()));
        }
    }

    // An update of a chunked, compressed file fetches the changed chunks
    // as ranges of the compressed object, each range one frame.
    void updateTakesFrames()
    {
        ScopedWorkDir work;
        const QString source = work.filePath("source");
        const QString output = work.filePath("output");
        const QString portal = work.filePath("portal");
        QMap<QString, QByteArray> files = GameFiles();
        WriteSource(source, files);
        const QStringList options = {"--compress", "--chunk-threshold", "1048576"};
        QCOMPARE(PublishWith(options, source, output).exitCode, 0);
        TestHttpServer server;
        server.serveFolder(PublishTools::Served(output));
        QDir().mkpath(portal);
        PublishTools::Run launcher = RunLauncher(portal, server.port(), "-download");
        QVERIFY2(launcher.exitCode == 0, qPrintable(launcher.out + launcher.err));

        QByteArray& big = files["data/big.txt"];
        const QByteArray before = big;
        big.replace(1500000, 12, "changed here");
        WriteSource(source, files);
        const PublishTools::Run republish = PublishWith(options, source, output);
        QCOMPARE(republish.exitCode, 0);
        // Only the changed file is compressed again; the rest is linked.
        QVERIFY2(republish.out.contains("compressed: 3 of 5 game file contents (1 compressed now)"),
                 qPrintable(republish.out));
        const QString served = PublishTools::Served(output);
        // A launcher that read the last library meanwhile still finds the
        // compressed object it lists.
        QVERIFY(QFile::exists(served + "/" + CompressedPath(before)));
        QList<CompressedForm::Frame> frames;
        QVERIFY(CompressedForm::Parse(
            PublishTools::QueryRows(
                served + "/" + kNick + "/patch.db",
                "SELECT DISTINCT stored_frames FROM files WHERE filepath='data/big.txt'")
                .value(0),
            quint64(big.size()), &frames));
        QVERIFY(frames.size() > 2);

        server.clearRequests();
        server.serveFolder(served);
        launcher = RunLauncher(portal, server.port(), "-repair");
        QVERIFY2(launcher.exitCode == 0, qPrintable(launcher.out + launcher.err));
        VerifyInstalled(portal, files);
        int ranges = 0;
        for (const TestHttpServer::Request& request : server.requests()) {
            const QString target = QString::fromLatin1(request.target).mid(1);
            QVERIFY2(target != GamePaths::ObjectServerPath(Sha256(big)) &&
                         target != kNick + "/data/big.txt",
                     qPrintable(target));
            if (target != CompressedPath(big))
                continue;
            // Each range is one whole frame.
            bool isFrame = false;
            quint64 at = 0;
            for (const CompressedForm::Frame& frame : frames) {
                isFrame = isFrame ||
                          request.header("Range") == "bytes=" + QByteArray::number(at) + '-' +
                                                         QByteArray::number(at + frame.stored - 1);
                at += frame.stored;
            }
            QVERIFY2(isFrame, request.header("Range").constData());
            ++ranges;
        }
        QVERIFY(ranges >= 1);
        QVERIFY(ranges < frames.size());

        // --verify-all trusts no compressed object of the served tree.
        const PublishTools::Run verified =
            PublishWith(options + QStringList{"--verify-all"}, source, output);
        QCOMPARE(verified.exitCode, 0);
        QVERIFY2(verified.out.contains("compressed: 3 of 5 game file contents (3 compressed now)"),
                 qPrintable(verified.out));
    }
};

QTEST_GUILESS_MAIN(TestCompressedObjects)
#include "tst_compressedobjects.moc"
