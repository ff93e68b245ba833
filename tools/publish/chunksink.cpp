/*
 * Feeds a file's bytes to a chunker and stores only the resulting index, under its own SHA-256.
 * ChunkFile drives a ChunkSink in blocks of 1 MiB: add for each block read, then finish once after
 * the last. A read error returns before finish, so no index is stored for a partly read file.
 */
#include "chunksink.h"

#include "objectstore.h"

#include "download/chunkindex.h"
#include "download/digest.h"

#include <QFile>

ChunkSink::ChunkSink(ObjectStore& store) : objects(store) {}

bool ChunkSink::add(QByteArrayView data, QString*)
{
    chunker.add(data);
    return true;
}

bool ChunkSink::finish(QString* indexSha256, QString* error)
{
    chunker.finish();
    const QByteArray index = ChunkIndex::Write(chunker.chunks());
    Digest digest(Digest::Algorithm::Sha256);
    // The name is the hash of exactly the bytes stored, and it is already set when placeBytes
    // fails.
    digest.addData(index);
    *indexSha256 = digest.hex();
    return objects.placeBytes(*indexSha256, index, error);
}

bool ChunkFile(const QString& path, ObjectStore& store, QString* indexSha256, QString* error)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot be read: %2").arg(path, in.errorString());
        return false;
    }
    ChunkSink sink(store);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = in.read(buffer.data(), buffer.size());
        if (got < 0) {
            *error = QStringLiteral("%1: cannot be read: %2").arg(path, in.errorString());
            return false;
        }
        if (got == 0)
            break;
        if (!sink.add(QByteArrayView(buffer.constData(), got), error))
            return false;
    }
    return sink.finish(indexSha256, error);
}
