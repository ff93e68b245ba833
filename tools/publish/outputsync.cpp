#include "outputsync.h"

#include "download/digest.h"

#include "chunksink.h"
#include "progress.h"
#include "replacefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace OutputSync {

namespace {

// One read of the source feeds the copy, the digest check and the chunker,
// so a big file costs no further pass. The check is on the SHA-256 the scan
// found (with MD5, from the same read there): it catches any change since
// at a third of MD5's cost, and the objects are named by it.
bool copyContent(QFile& in, QFile& out, const OutputFile& file, Progress& progress,
                 ChunkSink* chunks, QString* error)
{
    Digest strong(Digest::Algorithm::Sha256);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = in.read(buffer.data(), buffer.size());
        if (got < 0) {
            *error = QStringLiteral("%1: cannot be read: %2").arg(in.fileName(), in.errorString());
            return false;
        }
        if (got == 0)
            break;
        if (out.write(buffer.constData(), got) != got) {
            *error =
                QStringLiteral("%1: cannot be written: %2").arg(out.fileName(), out.errorString());
            return false;
        }
        const QByteArrayView piece(buffer.constData(), got);
        strong.addData(piece);
        if (chunks && !chunks->add(piece, error))
            return false;
        progress.bytesCopied(file.path, got);
    }
    // Content that changed since the scan must not be published under the
    // digests the scan found.
    if (strong.hex() != file.source.sha256) {
        *error = QStringLiteral("%1: changed while it was published; run kel_publish again")
                     .arg(file.source.sourcePath);
        return false;
    }
    if (!out.flush()) {
        *error = QStringLiteral("%1: cannot be written: %2").arg(out.fileName(), out.errorString());
        return false;
    }
    return true;
}

} // namespace

bool CopyFile(const QString& output, const OutputFile& file, Progress& progress, ChunkSink* chunks,
              QString* error)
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
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("%1: cannot be written: %2").arg(temporary, out.errorString());
        return false;
    }
    bool ok = copyContent(in, out, file, progress, chunks, error);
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
