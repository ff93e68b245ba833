// The publisher's side of the delta benchmark, until the publisher lays out
// chunks itself: cuts a file with the launcher's Chunker, stores each chunk
// and the index as objects named by their SHA-256 under a served folder
// (objects/<first two hex>/<sha256>, an object already there is kept), and
// prints the index's SHA-256, the count of chunks and the file's SHA-256.
//
// usage: delta_bench <file> <served folder>
#include "download/chunker.h"
#include "download/chunkindex.h"
#include "download/digest.h"
#include "library/gamepaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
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
    for (const Chunk& chunk : chunks) {
        in.seek(qint64(chunk.offset));
        if (!Store(args.at(2), chunk.sha256, in.read(qint64(chunk.length)))) {
            std::fprintf(stderr, "cannot store a chunk\n");
            return 1;
        }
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
