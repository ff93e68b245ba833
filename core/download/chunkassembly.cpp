#include "download/chunkassembly.h"

#include "base/async.h"
#include "base/atomicfile.h"
#include "base/clonerange.h"
#include "base/diskspace.h"
#include "download/partialfiles.h"
#include "download/streamingfile.h"
#include "library/gamepaths.h"

#include <QDir>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <cstring>

#if defined(Q_OS_LINUX)
#include <fcntl.h>
#endif

namespace {

// Written bytes are handed to the disk in windows of this size while the
// assembly goes on, so the flush before the file takes its place finds
// little left to write (the system would otherwise hold a whole file of
// a few GiB in memory until then).
constexpr quint64 kWritebackWindow = quint64(16) << 20;

} // namespace

ChunkAssembly::ChunkAssembly(const DownloadItem& target, const GameInfo* owner)
    : item(target), game(owner), whole(Digest::For(target.sha256))
{
}

ChunkAssembly::~ChunkAssembly()
{
    // What was planned to be cloned is cloned, so the partial file holds
    // all that was assembled.
    if (out)
        flushRun();
    pending.waitForFinished();
}

QString ChunkAssembly::PartialPath(const QString& localPath)
{
    return PartialFiles::PartialPath(localPath);
}

bool ChunkAssembly::open()
{
    const QString partial = PartialPath(item.localPath);
    for (const QString& path : {item.localPath, partial, PartialFiles::InfoPath(item.localPath)}) {
        QString why;
        const bool link = game ? GamePaths::PassesThroughLink(*game, path, &why)
                               : GamePaths::PassesThroughLink(path);
        if (link) {
            failure = QStringLiteral("not written: ") +
                      (why.isEmpty() ? QStringLiteral("a link on its path inside the game "
                                                      "folder could lead elsewhere")
                                     : why);
            return false;
        }
    }
    QDir().mkpath(QFileInfo(partial).path());
    // The description of a whole-file transfer's partial file would let a
    // later run continue these bytes by range: they are no longer that.
    QFile::remove(PartialFiles::InfoPath(item.localPath));
    out = std::make_unique<QFile>(partial);
    if (!out->open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        failure = QStringLiteral("could not be written: ") + out->errorString();
        out.reset();
        return false;
    }
    granule = CloneRange::Granule(out->handle());
    return true;
}

bool ChunkAssembly::openSource(const QString& path)
{
    if (source && sourcePath == path)
        return true;
    source = std::make_unique<QFile>(path);
    sourcePath = path;
    if (!source->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        source.reset();
        sourcePath.clear();
        sourceAsCut = false;
        return false;
    }
    sourceAsCut =
        path == item.localPath && cutStamp.settled() && FileStamp::Of(source->handle()) == cutStamp;
    return true;
}

bool ChunkAssembly::clonable(quint64 sourceOffset) const
{
    // Blocks line up only when both offsets are as far into one; the
    // whole-file digest is what is given up for it, so there must be one
    // to have checked the chunks against when they were cut.
    return cloning != Cloning::Refused && sourceAsCut && granule > 0 && !item.sha256.isEmpty() &&
           sourceOffset % granule == written % granule;
}

bool ChunkAssembly::flushRun()
{
    if (run.length == 0)
        return true;
    const Run r = run;
    run = Run();
    const quint64 end = r.to + r.length;
    // The whole blocks in the middle are cloned; the ends are copied.
    const quint64 bodyStart = qMin((r.to + granule - 1) / granule * granule, end);
    const quint64 bodyEnd = qMax(end / granule * granule, bodyStart);
    const quint64 body = bodyEnd - bodyStart;
    if (body > 0) {
        const CloneRange::Outcome outcome = CloneRange::Clone(
            source->handle(), r.from + (bodyStart - r.to), out->handle(), bodyStart, body);
        switch (outcome.result) {
        case CloneRange::Result::Cloned:
            cloning = Cloning::Works;
            byChunks = true;
            cloned += body;
            break;
        case CloneRange::Result::Refused:
            if (cloning == Cloning::Untried)
                cloning = Cloning::Refused;
            // Copied as any other chunk: hashed into the whole file's
            // digest unless an earlier clone made that impossible.
            return copyRange(r.from, r.to, r.length, !byChunks);
        case CloneRange::Result::Failed:
            if (DiskSpace::IsFullDisk(outcome.error)) {
                fullDisk = true;
                failure = DiskSpace::NotEnoughText(total > r.to ? total - r.to : r.length);
            } else {
                failure = QStringLiteral("could not be written: ") +
                          QString::fromLocal8Bit(std::strerror(outcome.error));
            }
            return false;
        }
    }
    return copyRange(r.from, r.to, bodyStart - r.to, !byChunks) &&
           copyRange(r.from + (bodyEnd - r.to), bodyEnd, end - bodyEnd, !byChunks);
}

bool ChunkAssembly::copyRange(quint64 from, quint64 to, quint64 length, bool hash)
{
    quint64 done = 0;
    while (done < length) {
        const qint64 piece = qint64(qMin<quint64>(length - done, Chunker::kMaxSize));
        if (!readAt(*source, from + done, piece)) {
            // Shorter than when it was cut: it changed, which finish() tells
            // as a wrong file, not a failed write.
            sourceLost = true;
            return true;
        }
        if (!writeAt(to + done, QByteArrayView(buffer.constData(), piece)))
            return false;
        if (hash) {
            addToWhole(QByteArrayView(buffer.constData(), piece));
            buffer.swap(spare);
        }
        done += quint64(piece);
    }
    return true;
}

bool ChunkAssembly::readAt(QFile& from, quint64 offset, qint64 length)
{
    buffer.resize(length);
    if (!from.seek(qint64(offset)))
        return false;
    qint64 got = 0;
    while (got < length) {
        const qint64 n = from.read(buffer.data() + got, length - got);
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

bool ChunkAssembly::writeBuffer(qint64 length)
{
    return writeAt(QByteArrayView(buffer.constData(), length));
}

bool ChunkAssembly::writeAt(QByteArrayView bytes)
{
    return writeAt(written, bytes);
}

bool ChunkAssembly::writeAt(quint64 at, QByteArrayView bytes)
{
    if (!out->seek(qint64(at))) {
        failure = QStringLiteral("could not be written: ") + out->errorString();
        return false;
    }
    const qint64 done = out->write(bytes.data(), bytes.size());
    if (done == bytes.size())
        return true;
    // A write the system took only in part: the rest, offered once more,
    // tells a full disk from another failure.
    const QByteArrayView rest = bytes.sliced(qMax<qint64>(done, 0));
    const int error = DiskSpace::ShortWriteError(*out, rest);
    if (DiskSpace::IsFullDisk(error)) {
        fullDisk = true;
        const quint64 reached = at + quint64(qMax<qint64>(done, 0));
        failure =
            DiskSpace::NotEnoughText(total > reached ? total - reached : quint64(rest.size()));
    } else {
        failure = QStringLiteral("could not be written: ") +
                  (error ? QString::fromLocal8Bit(std::strerror(error)) : out->errorString());
    }
    return false;
}

ChunkAssembly::Copy ChunkAssembly::reuse(const QString& path, quint64 offset, const Chunk& chunk)
{
    if (!out)
        return Copy::Failed;
    const bool self = path == PartialPath(item.localPath);
    QFile* from = out.get();
    if (!self) {
        if (sourcePath != path && !flushRun())
            return Copy::Failed;
        if (!openSource(path))
            return Copy::Mismatch; // gone since it was cut: fetched instead
        from = source.get();
        if (clonable(offset)) {
            // Joins the range waiting to be cloned when it follows it in
            // both files; the first such chunk is cloned at once, to learn
            // whether the file system can.
            if (run.length > 0 && run.from + run.length == offset &&
                run.to + run.length == written) {
                run.length += chunk.length;
            } else {
                if (!flushRun())
                    return Copy::Failed;
                run = Run{offset, written, chunk.length};
            }
            written += chunk.length;
            if (cloning == Cloning::Untried && !flushRun())
                return Copy::Failed;
            return Copy::Written;
        }
    }
    if (!flushRun())
        return Copy::Failed;
    const qint64 length = qint64(chunk.length);
    if (!readAt(*from, offset, length))
        return Copy::Mismatch;
    // The old file's chunks were hashed when they were cut, in the read
    // that verified it. Hashed once more here, they would only catch a file
    // changed in between; with a SHA-256 for the whole file that is caught
    // before the file takes its place anyway (the assembly then ends in a
    // fetch of the whole file, the old one untouched). Bytes of the partial
    // file, which this assembly itself rewrites, and files checked by MD5
    // only, are still checked chunk by chunk.
    if (self || item.sha256.isEmpty()) {
        Digest check(Digest::Algorithm::Sha256);
        check.addData(QByteArrayView(buffer.constData(), length));
        if (check.hex() != chunk.sha256)
            return Copy::Mismatch; // changed since it was cut, or never was this chunk
    }
    if (!(self && offset == written) && !writeBuffer(length))
        return Copy::Failed;
    if (!byChunks) {
        addToWhole(QByteArrayView(buffer.constData(), length));
        // The other buffer is read into next, while this one is hashed.
        buffer.swap(spare);
    }
    written += chunk.length;
    startWriteback();
    return Copy::Written;
}

bool ChunkAssembly::append(const QByteArray& data)
{
    if (!out || !flushRun())
        return false;
    if (!writeAt(QByteArrayView(data)))
        return false;
    if (!byChunks) {
        pending.waitForFinished(); // done with the chunk held before
        held = data;               // kept alive while it is hashed
        addToWhole(QByteArrayView(held));
    }
    written += quint64(data.size());
    startWriteback();
    return true;
}

void ChunkAssembly::startWriteback()
{
#if defined(Q_OS_LINUX)
    if (written < handedOver + kWritebackWindow)
        return;
    // Starts writing the window out without waiting for it; durability
    // still comes from the fsync in finish().
    ::sync_file_range(out->handle(), off_t(handedOver), off_t(written - handedOver),
                      SYNC_FILE_RANGE_WRITE);
#endif
    handedOver = written;
}

void ChunkAssembly::addToWhole(QByteArrayView bytes)
{
    // The whole file's digest runs on another core while the next chunk is
    // read and checked; one at a time, so it sees the bytes in order.
    pending.waitForFinished();
    Digest* digest = &whole;
    pending = QtConcurrent::run(Async::Pool(), [digest, bytes] { digest->addData(bytes); });
}

bool ChunkAssembly::finish()
{
    if (!out || !flushRun())
        return false;
    pending.waitForFinished();
    // With ranges cloned, the old file's chunks are what they were when
    // cut only if nothing has written to it since (its stamp then moved).
    const bool sourceChanged =
        sourceLost || (byChunks && (!source || FileStamp::Of(source->handle()) != cutStamp));
    source.reset();
    if (sourceChanged) {
        failure = QStringLiteral("the old file changed while its chunks were reused");
        wrongDigest = true;
        discard();
        return false;
    }
    const QString expected = item.sha256.isEmpty() ? item.crc : item.sha256;
    if (!byChunks && whole.hex().compare(expected, Qt::CaseInsensitive) != 0) {
        // "Signed" only where a key vouches for the library: without one a
        // SHA-256 says only what the publisher put there.
        if (item.sha256.isEmpty())
            failure = QStringLiteral("the assembled file's digest is not the published one");
        else if (signedLibrary)
            failure = QStringLiteral(
                "the assembled file's SHA-256 is not the one the signed library names");
        else
            failure = QStringLiteral("the assembled file's SHA-256 is not the published one");
        wrongDigest = true;
        discard();
        return false;
    }
    if (!out->resize(qint64(written))) {
        failure = QStringLiteral("could not be written: ") + out->errorString();
        return false;
    }
    // The new content reaches the disk before the name points at it.
    const AtomicFile::Outcome placed =
        AtomicFile::Commit(*out, PartialPath(item.localPath), item.localPath);
    out.reset();
    if (!placed) {
        failure = AtomicFile::Words(placed);
        return false;
    }
    return true;
}

void ChunkAssembly::discard()
{
    run = Run();
    pending.waitForFinished();
    source.reset();
    if (out) {
        out->close();
        out.reset();
    }
    PartialFiles(game ? *game : GameInfo()).remove(item.localPath);
}
