#include "download/fileverify.h"

#include "download/digest.h"
#include "download/partialfiles.h"
#include "download/streamingfile.h"

#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace {

// Large reads keep the system's read-ahead busy; the buffer is reused.
constexpr qint64 kReadSize = qint64(4) << 20;

} // namespace

QList<Chunk> CutFile(const QString& path, const std::atomic_bool* cancel, Digest* digest)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {};
    Chunker chunker;
    QByteArray buffer(kReadSize, Qt::Uninitialized);
    for (;;) {
        if (cancel && cancel->load())
            return {};
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (n == 0)
            break;
        const QByteArrayView data(buffer.constData(), n);
        // The file's digest and the chunks' are computed side by side on two
        // cores; waiting for a task not yet begun runs it here instead.
        QFuture<void> side;
        if (digest)
            side = QtConcurrent::run([digest, data] { digest->addData(data); });
        chunker.add(data);
        side.waitForFinished();
    }
    chunker.finish();
    return chunker.takeChunks();
}

bool IsVerified(const DownloadItem& item, const std::atomic_bool* cancel, LocalChunks* chunks)
{
    const bool exists = QFileInfo::exists(item.localPath);
    if (exists && item.editable)
        return true;
    const bool cut = chunks && !item.chunksSha256.isEmpty() && !item.editable;
    if (cut) {
        // A partial file kept by an earlier run (of a whole-file transfer or
        // of an assembly) holds chunks too. Links are not followed here;
        // the assembly refuses them anyway.
        const QFileInfo partial(PartialFiles::PartialPath(item.localPath));
        if (partial.isFile() && !partial.isSymLink() && partial.size() > 0)
            chunks->partial = CutFile(partial.filePath(), cancel);
    }
    if (!exists)
        return false;
    // A digest from a signed library outranks the MD5 next to it: MD5 says
    // nothing about who published the file.
    const bool bySha256 = !item.sha256.isEmpty();
    QString digest;
    if (cut) {
        // One read both checks the file and finds its chunks, so an update
        // never reads the old file twice before it fetches.
        Digest hash(Digest::For(item.sha256));
        chunks->file = CutFile(item.localPath, cancel, &hash);
        if (!chunks->file.isEmpty() || QFileInfo(item.localPath).size() == 0)
            digest = hash.hex();
    } else {
        digest = FileDigest(item.localPath, Digest::For(item.sha256), cancel);
    }
    if (digest.isEmpty() || (cancel && cancel->load()))
        return false;
    const bool good = digest.compare(bySha256 ? item.sha256 : item.crc, Qt::CaseInsensitive) == 0;
    if (good && chunks)
        *chunks = LocalChunks();
    return good;
}
