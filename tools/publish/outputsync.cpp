#include "outputsync.h"

#include "download/digest.h"

#include "chunksink.h"
#include "digestrecord.h"
#include "progress.h"
#include "replacefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace OutputSync {

namespace {

constexpr qint64 kSideDigestBytes = qint64(4) << 20;

// The file's MD5 and SHA-256 on a thread of its own, fed the pieces the
// copy reads: the copy's thread has the writing and the cutting of chunks
// (with their SHA-256s) to do, which takes about as long, so one big file
// keeps two cores busy. At most kQueued pieces wait.
class SideDigests
{
public:
    SideDigests() : worker([this] { run(); }) {}
    ~SideDigests() { finish(); }

    void add(const QByteArray& piece)
    {
        std::unique_lock<std::mutex> hold(lock);
        room.wait(hold, [this] { return queue.size() < kQueued; });
        queue.push_back(piece);
        ready.notify_one();
    }

    // Waits for every piece fed.
    void finish()
    {
        if (worker.joinable()) {
            {
                const std::lock_guard<std::mutex> hold(lock);
                ended = true;
            }
            ready.notify_one();
            worker.join();
        }
    }

    Digest md5{Digest::Algorithm::Md5};
    Digest sha256{Digest::Algorithm::Sha256};

private:
    static constexpr size_t kQueued = 8;

    void run()
    {
        for (;;) {
            QByteArray piece;
            {
                std::unique_lock<std::mutex> hold(lock);
                ready.wait(hold, [this] { return ended || !queue.empty(); });
                if (queue.empty())
                    return;
                piece = queue.front();
                queue.pop_front();
            }
            room.notify_one();
            md5.addData(piece);
            sha256.addData(piece);
        }
    }

    std::mutex lock;
    std::condition_variable ready, room;
    std::deque<QByteArray> queue;
    bool ended = false;
    std::thread worker; // last: started once the rest is built
};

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
    // A thread costs more than it saves on a small file, and many small
    // files are copied on every core at once anyway.
    std::optional<SideDigests> side;
    if (learning && file.source.size >= kSideDigestBytes)
        side.emplace();
    Digest md5(Digest::Algorithm::Md5);
    Digest strong(Digest::Algorithm::Sha256);
    qint64 total = 0;
    for (;;) {
        // A fresh buffer each time: the digests' thread may still hold the last.
        QByteArray buffer(1 << 20, Qt::Uninitialized);
        const qint64 got = in.read(buffer.data(), buffer.size());
        if (got < 0) {
            *error = QStringLiteral("%1: cannot be read: %2").arg(in.fileName(), in.errorString());
            return false;
        }
        if (got == 0)
            break;
        buffer.truncate(got);
        if (side)
            side->add(buffer);
        if (out.write(buffer.constData(), got) != got) {
            *error =
                QStringLiteral("%1: cannot be written: %2").arg(out.fileName(), out.errorString());
            return false;
        }
        const QByteArrayView piece(buffer.constData(), got);
        if (!side) {
            strong.addData(piece);
            if (learning)
                md5.addData(piece);
        }
        if (chunks && !chunks->add(piece, error))
            return false;
        total += got;
        progress.bytesCopied(file.path, got);
    }
    // Content that changed since the scan must not be published under the
    // digests the scan found, nor under digests of a mix of two versions.
    bool same = true;
    if (learning) {
        DigestRecord::Stamp after;
        same = DigestRecord::Stat(in.handle(), &after) && after == before && total == before.size;
        if (same) {
            if (side)
                side->finish();
            file.source.md5 = side ? side->md5.hex() : md5.hex();
            file.source.sha256 = side ? side->sha256.hex() : strong.hex();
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
    if (!out.flush()) {
        *error = QStringLiteral("%1: cannot be written: %2").arg(out.fileName(), out.errorString());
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
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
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
