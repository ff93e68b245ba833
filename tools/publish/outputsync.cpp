#include "outputsync.h"

#include "download/digest.h"

#include "chunksink.h"
#include "digestrecord.h"
#include "directwrite.h"
#include "pieceworkers.h"
#include "progress.h"
#include "replacefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace OutputSync {

namespace {

// From this size on, a file's digests and chunks are worked out on threads
// of their own beside the copy (PieceWorkers), so one big file keeps every
// core busy. A thread costs more than it saves on a small file, and many
// small files are copied on every core at once anyway.
constexpr qint64 kSideWorkBytes = qint64(4) << 20;
constexpr qsizetype kPieceBytes = qsizetype(1) << 20;

// One read of the source feeds the copy, the digests and the chunker, so
// no file is read twice. A file the scan read has its SHA-256 checked: it
// catches any change since. A file the scan left unread gets both digests
// here, and must keep its identity and times from before the first byte
// read to after the last.
bool copyContent(QFile& in, QFile& out, OutputFile& file, Progress& progress, ChunkSink* chunks,
                 DigestRecord* record, QString* error)
{
    const bool learning = !file.source.digested;
    DigestRecord::Stamp before;
    // Taken of the very file open for reading, whatever its path names now.
    if (learning && !DigestRecord::Stat(in.handle(), &before)) {
        *error = QStringLiteral("%1: cannot be read").arg(file.source.sourcePath);
        return false;
    }
    Digest md5(Digest::Algorithm::Md5);
    Digest strong(Digest::Algorithm::Sha256);
    QString chunkError, writeError;
    std::atomic_bool chunkFailed{false}, writeFailed{false};
    const auto cut = [&](QByteArrayView piece) {
        if (!chunkFailed && !chunks->add(piece, &chunkError))
            chunkFailed = true;
    };
    const bool aside = file.source.size >= kSideWorkBytes;
    DirectWrite direct(out.handle(), aside);
    // A small file is read whole into a piece of its size (plus room to
    // see its end), from the heap rather than a fresh mapping per file.
    const qsizetype small = qsizetype(qMax<qint64>(file.source.size, 0)) + DirectWrite::kAlign;
    PiecePool pool(aside ? kPieceBytes : qMin(kPieceBytes, small - small % DirectWrite::kAlign));
    PieceWorkers side; // after what its jobs use: stopped before they go
    if (aside) {
        side.start([&](QByteArrayView piece) {
            if (!writeFailed && !direct.write(piece, &writeError))
                writeFailed = true;
        });
        if (learning)
            side.start([&md5](QByteArrayView piece) { md5.addData(piece); });
        side.start([&strong](QByteArrayView piece) { strong.addData(piece); });
        if (chunks)
            side.start(cut);
    }
    qint64 total = 0;
    while (!writeFailed && !chunkFailed) {
        const std::shared_ptr<Piece> piece = pool.take();
        const qint64 got = in.read(piece->data(), piece->capacity());
        if (got < 0) {
            *error = QStringLiteral("%1: cannot be read: %2").arg(in.fileName(), in.errorString());
            return false;
        }
        if (got == 0)
            break;
        piece->setSize(got);
        if (aside) {
            side.add(piece);
        } else {
            if (!direct.write(piece->view(), &writeError)) {
                writeFailed = true;
                break;
            }
            strong.addData(piece->view());
            if (learning)
                md5.addData(piece->view());
            if (chunks)
                cut(piece->view());
        }
        total += got;
        progress.bytesCopied(file.path, got);
    }
    side.finish();
    if (writeFailed) {
        *error = QStringLiteral("%1: cannot be written: %2").arg(out.fileName(), writeError);
        return false;
    }
    if (chunkFailed) {
        *error = chunkError;
        return false;
    }
    // Content that changed since the scan must not be published under the
    // digests the scan found, nor under digests of a mix of two versions.
    bool same = true;
    if (learning) {
        DigestRecord::Stamp after;
        same = DigestRecord::Stat(in.handle(), &after) && after == before && total == before.size;
        if (same) {
            file.source.md5 = md5.hex();
            file.source.sha256 = strong.hex();
            file.source.size = total;
            file.source.digested = true;
            if (record)
                record->learned(file.source.canonicalPath, before,
                                {file.source.md5, file.source.sha256, total});
        }
    } else {
        same = strong.hex() == file.source.sha256;
    }
    if (!same) {
        *error = QStringLiteral("%1: changed while it was published; run kel_publish again")
                     .arg(file.source.sourcePath);
        return false;
    }
    return true;
}

} // namespace

bool CopyFile(const QString& output, OutputFile& file, Progress& progress, ChunkSink* chunks,
              DigestRecord* record, QString* error)
{
    const QString target = output + QLatin1Char('/') + file.path;
    if (!QDir().mkpath(QFileInfo(target).path())) {
        *error = QStringLiteral("%1: cannot create the folder").arg(QFileInfo(target).path());
        return false;
    }
    QFile in(file.source.sourcePath);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot be read: %2").arg(in.fileName(), in.errorString());
        return false;
    }
    const QString temporary = ReplaceFile::TemporaryName(target);
    QFile out(temporary);
    // Written through its descriptor (DirectWrite), never through QFile's
    // buffer.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        *error = QStringLiteral("%1: cannot be written: %2").arg(temporary, out.errorString());
        return false;
    }
    bool ok = copyContent(in, out, file, progress, chunks, record, error);
    out.close();
    ok = ok && ReplaceFile::Replace(temporary, target, error);
    if (!ok) {
        QFile::remove(temporary);
        return false;
    }
    progress.fileDone(file.path);
    return true;
}

bool CarryOver(const QString& base, const QString& tree, const QString& path, QString* error)
{
    const QString from = base + QLatin1Char('/') + path;
    const QString to = tree + QLatin1Char('/') + path;
    if (!QDir().mkpath(QFileInfo(to).path())) {
        *error = QStringLiteral("%1: cannot create the folder").arg(QFileInfo(to).path());
        return false;
    }
    // A hard link costs no copy and shares the file with the served tree;
    // neither tree ever changes a file in place, so sharing is safe. A link
    // found in the base (someone else's) is linked as the link itself.
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    const int linkError = errno;
    if (QFileInfo(from).isSymLink() || !QFile::copy(from, to)) {
        *error = QStringLiteral("%1: cannot be linked or copied to %2: %3")
                     .arg(from, to, QString::fromLocal8Bit(std::strerror(linkError)));
        return false;
    }
    return true;
}

} // namespace OutputSync
