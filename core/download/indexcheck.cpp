#include "download/indexcheck.h"

#include "base/async.h"
#include "download/digest.h"
#include "download/fileverify.h"

#include <QFile>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <vector>

namespace {

// Chunks average 1 MiB and may have 4; each is read in pieces of at most
// this, so the check holds one such buffer per core.
constexpr quint64 kReadSize = quint64(1) << 20;

// Hashes the chunks of index whose turn it takes from next, read from in
// at their offsets; marks same[i] for those whose bytes are the chunk's.
// False when a read fails or comes up short of a chunk the file's size
// holds (the file shrank while it was read), or cancel is set.
bool HashChunks(QFile& in, quint64 size, const QList<Chunk>& index, std::atomic<qsizetype>& next,
                std::vector<char>& same, const std::atomic_bool& failed,
                const std::atomic_bool* cancel)
{
    QByteArray buffer(qsizetype(kReadSize), Qt::Uninitialized);
    Digest hash(Digest::Algorithm::Sha256);
    for (qsizetype i; (i = next.fetch_add(1)) < index.size();) {
        if (failed.load() || (cancel && cancel->load()))
            return false;
        const Chunk& chunk = index.at(i);
        if (chunk.offset + chunk.length > size)
            continue; // past the end: not in place
        if (!in.seek(qint64(chunk.offset)))
            return false;
        hash.reset();
        for (quint64 left = chunk.length; left > 0;) {
            const qint64 n = in.read(buffer.data(), qint64(qMin(left, kReadSize)));
            if (n <= 0)
                return false;
            hash.addData(QByteArrayView(buffer.constData(), n));
            left -= quint64(n);
        }
        same[size_t(i)] = hash.hex() == chunk.sha256;
    }
    return true;
}

} // namespace

IndexCheck IndexCheck::Run(const QString& path, const QList<Chunk>& index,
                           const std::atomic_bool* cancel)
{
    IndexCheck check;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return check;
    check.stamp = FileStamp::Of(file.handle());
    const quint64 size = quint64(qMax<qint64>(file.size(), 0));

    // Each side reads through a handle of its own (a file's position is
    // not shared between threads); the second one must be the same file.
    std::vector<char> same(size_t(index.size()), 0);
    std::atomic<qsizetype> next{0};
    std::atomic_bool failed{false};
    QFile other(path);
    bool twoSides = index.size() > 1 && other.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    if (twoSides) {
        const FileStamp second = FileStamp::Of(other.handle());
        twoSides = second.inode == check.stamp.inode && second.device == check.stamp.device;
    }
    QFuture<void> side;
    if (twoSides) {
        side = QtConcurrent::run(Async::Pool(), [&] {
            if (!HashChunks(other, size, index, next, same, failed, cancel))
                failed.store(true);
        });
    }
    if (!HashChunks(file, size, index, next, same, failed, cancel))
        failed.store(true);
    // Waiting for a task not yet begun runs it here instead (and it finds
    // no chunk left).
    side.waitForFinished();
    if (failed.load())
        return check;

    const quint64 total = index.isEmpty() ? 0 : index.last().offset + index.last().length;
    bool all = size == total;
    for (const char s : same)
        all = all && s;
    if (all) {
        check.result = Result::Intact;
        return check;
    }
    // The chunks in place, and the ranges between them cut as the file's
    // own: a chunk of the new version that moved lies in one of those.
    quint64 at = 0;
    for (qsizetype i = 0; i < index.size(); ++i) {
        if (!same[size_t(i)])
            continue;
        const Chunk& chunk = index.at(i);
        if (chunk.offset > at && !CutRange(file, at, chunk.offset, &check.held, cancel))
            return check;
        check.held.append(chunk);
        at = chunk.offset + chunk.length;
    }
    if (at < size && !CutRange(file, at, size, &check.held, cancel))
        return check;
    check.result = Result::Differs;
    return check;
}
