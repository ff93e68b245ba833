#include "download/chunkassembly.h"

#include "base/async.h"
#include "base/atomicfile.h"
#include "download/partialfiles.h"
#include "download/streamingfile.h"
#include "library/gamepaths.h"

#include <QDir>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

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
    if (!out->seek(qint64(written)) || out->write(buffer.constData(), length) != length) {
        failure = QStringLiteral("could not be written: ") + out->errorString();
        return false;
    }
    return true;
}

ChunkAssembly::Copy ChunkAssembly::reuse(const QString& path, quint64 offset, const Chunk& chunk)
{
    if (!out)
        return Copy::Failed;
    const bool self = path == PartialPath(item.localPath);
    QFile* from = out.get();
    if (!self) {
        if (!source || sourcePath != path) {
            source = std::make_unique<QFile>(path);
            sourcePath = path;
            if (!source->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
                source.reset();
                sourcePath.clear();
                return Copy::Mismatch; // gone since it was cut: fetched instead
            }
        }
        from = source.get();
    }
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
    addToWhole(QByteArrayView(buffer.constData(), length));
    // The other buffer is read into next, while this one is hashed.
    buffer.swap(spare);
    written += chunk.length;
    startWriteback();
    return Copy::Written;
}

bool ChunkAssembly::append(const QByteArray& data)
{
    if (!out)
        return false;
    if (!out->seek(qint64(written)) || out->write(data) != data.size()) {
        failure = QStringLiteral("could not be written: ") + out->errorString();
        return false;
    }
    pending.waitForFinished(); // done with the chunk held before
    held = data;               // kept alive while it is hashed
    addToWhole(QByteArrayView(held));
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
    if (!out)
        return false;
    source.reset();
    pending.waitForFinished();
    const QString expected = item.sha256.isEmpty() ? item.crc : item.sha256;
    if (whole.hex().compare(expected, Qt::CaseInsensitive) != 0) {
        failure = item.sha256.isEmpty()
                      ? QStringLiteral("the assembled file's digest is not the published one")
                      : QStringLiteral("the assembled file's SHA-256 is not the one the signed "
                                       "library names");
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
    pending.waitForFinished();
    source.reset();
    if (out) {
        out->close();
        out.reset();
    }
    PartialFiles(game ? *game : GameInfo()).remove(item.localPath);
}
