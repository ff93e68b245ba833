// All the hashing and cutting the publisher does on a changed big file,
// over one read in 1 MiB pieces and without writes: MD5, SHA-256 and the
// chunker (which hashes each chunk with SHA-256 too). Prints the seconds it took, the chunk
// count and the file's SHA-256, for bench/publish_chunk_bench.sh.
//
// usage: chunk_bench FILE
#include "download/chunker.h"
#include "download/digest.h"

#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: chunk_bench FILE\n");
        return 2;
    }
    QFile file(QFile::decodeName(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "chunk_bench: %s: %s\n", argv[1], qPrintable(file.errorString()));
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    Digest md5(Digest::Algorithm::Md5);
    Digest sha256(Digest::Algorithm::Sha256);
    Chunker chunker;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(buffer.data(), buffer.size());
        if (got < 0) {
            std::fprintf(stderr, "chunk_bench: %s: %s\n", argv[1], qPrintable(file.errorString()));
            return 1;
        }
        if (got == 0)
            break;
        const QByteArrayView piece(buffer.constData(), got);
        md5.addData(piece);
        sha256.addData(piece);
        chunker.add(piece);
    }
    chunker.finish();
    std::printf("%.3f %lld %s\n", double(clock.nsecsElapsed()) / 1e9,
                static_cast<long long>(chunker.chunks().size()), qPrintable(sha256.hex()));
    return 0;
}
