#include "download/fileverify.h"

#include "base/async.h"
#include "download/digest.h"
#include "download/indexcheck.h"
#include "download/partialfiles.h"
#include "download/streamingfile.h"

#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// Reads of 1 MiB keep the system's read-ahead busy; larger ones gain
// nothing and each of the two buffers would hold more memory while a patch
// runs.
constexpr qint64 kReadSize = qint64(1) << 20;

} // namespace

namespace {

// The SHA-256 of some of a file's chunks: those of one parity, or all. Fed
// the file's bytes in order, one buffer at a time, with the ends of the
// chunks that end within it.
struct ChunkHashes
{
    static constexpr int kAll = -1;
    static constexpr int kNone = 2;

    Digest hash{Digest::Algorithm::Sha256};
    QStringList digests; // of its chunks, in order
    int parity = kAll;   // 0 or 1: the chunks of that parity only; or kAll, kNone

    bool mine(qsizetype chunk) const
    {
        return parity == kAll || (parity != kNone && chunk % 2 == parity);
    }

    // bytes start at file offset from; the first of them belongs to chunk
    // first; ends are file offsets, ascending, within the bytes.
    void add(QByteArrayView bytes, quint64 from, qsizetype first, const QList<quint64>& ends)
    {
        quint64 at = from;
        qsizetype chunk = first;
        for (const quint64 end : ends) {
            if (mine(chunk)) {
                hash.addData(bytes.sliced(qsizetype(at - from), qsizetype(end - at)));
                digests.append(hash.hex());
                hash.reset();
            }
            at = end;
            ++chunk;
        }
        if (mine(chunk))
            hash.addData(bytes.sliced(qsizetype(at - from)));
    }
};

} // namespace

QList<Chunk> CutFile(const QString& path, const std::atomic_bool* cancel, Digest* digest,
                     FileStamp* stamp)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {};
    if (stamp)
        *stamp = FileStamp::Of(file.handle());
    QList<Chunk> chunks;
    if (!CutRange(file, 0, ~quint64(0), &chunks, cancel, digest))
        return {};
    return chunks;
}

bool CutRange(QFile& file, quint64 from, quint64 to, QList<Chunk>* chunks,
              const std::atomic_bool* cancel, Digest* digest)
{
    if (!file.seek(qint64(from)))
        return false;
    // Three jobs over the same bytes: finding the cuts (the rolling hash,
    // byte after byte, here), the chunks' SHA-256 and the whole file's
    // digest (on a pool thread, a buffer behind). With a SHA-256 for the
    // whole file (about as fast as the cutting), every other chunk is
    // hashed on each side, so two cores share the work about evenly; MD5
    // is slower, and alone keeps the other core busy. Without a whole
    // digest (a file its plain hash found changed), the other core hashes
    // every chunk: the cutting alone takes about as long.
    Chunker chunker(false);
    ChunkHashes here;
    ChunkHashes there;
    if (!digest) {
        here.parity = ChunkHashes::kNone;
    } else if (digest->algorithm() == Digest::Algorithm::Sha256) {
        here.parity = 0;
        there.parity = 1;
    }
    const bool hashThere = !digest || digest->algorithm() == Digest::Algorithm::Sha256;
    QByteArray buffers[2] = {QByteArray(kReadSize, Qt::Uninitialized),
                             QByteArray(kReadSize, Qt::Uninitialized)};
    QFuture<void> side; // hashing the buffer before this one
    int current = 0;
    quint64 position = 0; // from the range's start
    qsizetype ended = 0;  // chunks whose ends were handed on
    bool failed = false;
    for (;;) {
        if (cancel && cancel->load()) {
            failed = true;
            break;
        }
        QByteArray& buffer = buffers[current];
        const qint64 want = qint64(qMin(quint64(buffer.size()), to - from - position));
        const qint64 n = want > 0 ? file.read(buffer.data(), want) : 0;
        if (n < 0) {
            failed = true;
            break;
        }
        const QByteArrayView data(buffer.constData(), n);
        chunker.add(data);
        if (n == 0)
            chunker.finish();
        QList<quint64> ends;
        const qsizetype first = ended;
        for (; ended < chunker.chunks().size(); ++ended) {
            const Chunk& c = chunker.chunks().at(ended);
            ends.append(c.offset + c.length);
        }
        // Waiting for a task not yet begun runs it here instead.
        side.waitForFinished();
        ChunkHashes* other = hashThere ? &there : nullptr;
        side = QtConcurrent::run(Async::Pool(), [digest, other, data, position, first, ends] {
            if (digest)
                digest->addData(data);
            if (other)
                other->add(data, position, first, ends);
        });
        here.add(data, position, first, ends);
        position += quint64(n);
        current = 1 - current;
        if (n == 0)
            break;
    }
    side.waitForFinished();
    if (failed)
        return false;
    QList<Chunk> cut = chunker.takeChunks();
    if (here.digests.size() + there.digests.size() != cut.size())
        return false;
    qsizetype fromHere = 0;
    qsizetype fromThere = 0;
    for (qsizetype i = 0; i < cut.size(); ++i) {
        cut[i].sha256 = here.mine(i) ? here.digests.at(fromHere++) : there.digests.at(fromThere++);
        cut[i].offset += from;
    }
    chunks->append(cut);
    return true;
}

namespace {

// What an update can reuse besides the file itself: the chunks of a
// partial file kept by an earlier run (of a whole-file transfer or of an
// assembly). Links to it are not followed here; the assembly refuses them
// anyway.
void CutPartial(const DownloadItem& item, const std::atomic_bool* cancel, LocalChunks* chunks)
{
    const QFileInfo partial(PartialFiles::PartialPath(item.localPath));
    if (partial.isFile() && !partial.isSymLink() && partial.size() > 0)
        chunks->partial = CutFile(partial.filePath(), cancel);
}

} // namespace

bool IsVerified(const DownloadItem& item, const std::atomic_bool* cancel, LocalChunks* chunks,
                const QList<Chunk>* index)
{
    const bool exists = QFileInfo::exists(item.localPath);
    if (exists && item.editable)
        return true;
    if (chunks)
        *chunks = LocalChunks();
    if (exists && index && !index->isEmpty()) {
        // The index of the version the file should be: its chunks are
        // checked at their offsets, every core at once, and a file that
        // differs shows in the same read which chunks stayed in place.
        IndexCheck check = IndexCheck::Run(item.localPath, *index, cancel);
        if (cancel && cancel->load())
            return false;
        if (check.result == IndexCheck::Result::Intact)
            return true;
        if (check.result == IndexCheck::Result::Differs) {
            if (chunks) {
                chunks->file = std::move(check.held);
                chunks->fileStamp = check.stamp;
                CutPartial(item, cancel, chunks);
            }
            return false;
        }
        // Not read to its end: checked as a file without an index is.
    }
    if (exists) {
        // A digest from a signed library outranks the MD5 next to it: MD5
        // says nothing about who published the file.
        const QString expected = item.sha256.isEmpty() ? item.crc : item.sha256;
        // The plain hash first: most files checked are intact, and for
        // them one hash of their bytes is all the check costs. Only a file
        // that differs is read again, to be cut into chunks.
        const QString digest = FileDigest(item.localPath, Digest::For(item.sha256), cancel);
        if (cancel && cancel->load())
            return false;
        if (!digest.isEmpty() && digest.compare(expected, Qt::CaseInsensitive) == 0)
            return true;
    }
    if (chunks && !item.chunksSha256.isEmpty()) {
        if (exists)
            chunks->file = CutFile(item.localPath, cancel, nullptr, &chunks->fileStamp);
        CutPartial(item, cancel, chunks);
    }
    return false;
}
