// The publisher's side of the delta benchmark: cuts a file with the
// launcher's Chunker, stores the file whole and the index as objects named
// by their SHA-256 under a served folder (objects/<first two hex>/<sha256>,
// an object already there is kept; a chunk is a range of the file's
// object), and prints the index's SHA-256, the count of chunks and the
// file's SHA-256.
//
// usage: delta_bench <file> <served folder>
//        delta_bench --verify <file>   times the parts of the verify read
//        delta_bench --by-chunks <file>   times a check of the file by its
//                                         chunks' digests, both cores at once
#include "download/chunker.h"
#include "download/chunkindex.h"
#include "download/digest.h"
#include "download/fileverify.h"
#include "library/gamepaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>

namespace {

bool Store(const QString& root, const QString& sha256, const QByteArray& body)
{
    const QString path = root + QLatin1Char('/') + GamePaths::ObjectServerPath(sha256);
    if (QFileInfo::exists(path))
        return true;
    QDir().mkpath(QFileInfo(path).path());
    QFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(body) == body.size();
}

// The parts of the read that verifies a chunked file, each alone (ms of
// processor time), and then as the launcher runs them, the cut and the
// whole digest side by side (ms of wall clock); the file in the page cache.
int TimeVerify(const QString& path)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return 1;
    QByteArray buffer(qsizetype(4) << 20, Qt::Uninitialized);
    // The processor time of this thread: on a busy machine the wall clock
    // says more about the other processes.
    const auto cpuMs = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    };
    const auto pass = [&](const std::function<void(QByteArrayView)>& use) {
        in.seek(0);
        const qint64 start = cpuMs();
        for (qint64 n; (n = in.read(buffer.data(), buffer.size())) > 0;)
            use(QByteArrayView(buffer.constData(), n));
        return cpuMs() - start;
    };
    pass([](QByteArrayView) {}); // into the page cache
    const qint64 read = pass([](QByteArrayView) {});
    Digest sha(Digest::Algorithm::Sha256);
    const qint64 whole = pass([&](QByteArrayView data) { sha.addData(data); });
    Digest md5(Digest::Algorithm::Md5);
    const qint64 wholeMd5 = pass([&](QByteArrayView data) { md5.addData(data); });
    Chunker chunker;
    const qint64 cut = pass([&](QByteArrayView data) { chunker.add(data); });
    QElapsedTimer clock;
    clock.start();
    Digest both(Digest::Algorithm::Sha256);
    CutFile(path, nullptr, &both);
    const qint64 verify = clock.elapsed();
    // For comparison, the plainer split: the cut and the chunks' digests
    // here, the whole file's digest on the pool.
    clock.start();
    Chunker plain;
    Digest side(Digest::Algorithm::Sha256);
    pass([&](QByteArrayView data) {
        QFuture<void> f = QtConcurrent::run([&side, data] { side.addData(data); });
        plain.add(data);
        f.waitForFinished();
    });
    const qint64 plainSplit = clock.elapsed();
    // The cut of a file the plain hash found changed: no whole digest.
    clock.start();
    CutFile(path);
    const qint64 changed = clock.elapsed();
    std::printf("processor time: read %lld ms, whole SHA-256 %lld ms, whole MD5 %lld ms, cut "
                "with chunk SHA-256 %lld ms; wall clock: verify read (cut and whole SHA-256 "
                "side by side) %lld ms (with the chunks' digests all on one side: %lld ms); "
                "cut of a changed file %lld ms\n",
                static_cast<long long>(read), static_cast<long long>(whole),
                static_cast<long long>(wholeMd5), static_cast<long long>(cut),
                static_cast<long long>(verify), static_cast<long long>(plainSplit),
                static_cast<long long>(changed));
    return 0;
}

// A check of a file by the digests of its chunks at the offsets an index
// names, with every core hashing chunks at once (one whole-file digest
// cannot be shared so), against one whole-file SHA-256; wall clock, the
// file in the page cache.
int TimeByChunks(const QString& path)
{
    const QList<Chunk> chunks = CutFile(path);
    if (chunks.isEmpty())
        return 1;
    QElapsedTimer clock;
    clock.start();
    FileDigest(path, Digest::Algorithm::Sha256);
    const qint64 whole = clock.elapsed();
    const int threads = qMax(1, QThread::idealThreadCount());
    std::atomic<qsizetype> next{0};
    std::atomic<int> wrong{0};
    const auto worker = [&] {
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return;
        QByteArray buffer(qsizetype(Chunker::kMaxSize), Qt::Uninitialized);
        for (qsizetype i; (i = next.fetch_add(1)) < chunks.size();) {
            const Chunk& c = chunks.at(i);
            in.seek(qint64(c.offset));
            const qint64 n = in.read(buffer.data(), qint64(c.length));
            Digest d(Digest::Algorithm::Sha256);
            d.addData(QByteArrayView(buffer.constData(), n));
            if (d.hex() != c.sha256)
                ++wrong;
        }
    };
    clock.start();
    QList<QFuture<void>> running;
    for (int t = 0; t < threads; ++t)
        running.append(QtConcurrent::run(worker));
    for (QFuture<void>& f : running)
        f.waitForFinished();
    const qint64 byChunks = clock.elapsed();
    std::printf("whole-file SHA-256 %lld ms; %lld chunks' SHA-256 on %d threads %lld ms%s\n",
                static_cast<long long>(whole), static_cast<long long>(chunks.size()), threads,
                static_cast<long long>(byChunks), wrong ? " (digests differ!)" : "");
    return wrong ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args.at(1) == QLatin1String("--verify"))
        return TimeVerify(args.at(2));
    if (args.size() == 3 && args.at(1) == QLatin1String("--by-chunks"))
        return TimeByChunks(args.at(2));
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: delta_bench <file> <served folder>\n");
        return 2;
    }
    QFile in(args.at(1));
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(args.at(1)));
        return 1;
    }
    Chunker chunker;
    Digest file(Digest::Algorithm::Sha256);
    QByteArray buffer(qsizetype(8) << 20, Qt::Uninitialized);
    for (qint64 n; (n = in.read(buffer.data(), buffer.size())) > 0;) {
        chunker.add(QByteArrayView(buffer.constData(), n));
        file.addData(QByteArrayView(buffer.constData(), n));
    }
    chunker.finish();
    const QList<Chunk> chunks = chunker.takeChunks();
    // The chunks are ranges of the file's object, as kel_publish lays it
    // out: the file is stored whole under its SHA-256.
    in.seek(0);
    if (!Store(args.at(2), file.hex(), in.readAll())) {
        std::fprintf(stderr, "cannot store the file's object\n");
        return 1;
    }
    const QByteArray index = ChunkIndex::Write(chunks);
    Digest digest(Digest::Algorithm::Sha256);
    digest.addData(index);
    if (!Store(args.at(2), digest.hex(), index)) {
        std::fprintf(stderr, "cannot store the index\n");
        return 1;
    }
    std::printf("%s %lld %s\n", qPrintable(digest.hex()), static_cast<long long>(chunks.size()),
                qPrintable(file.hex()));
    return 0;
}
