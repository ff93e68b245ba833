/*
 * Makes a compressed copy of each distinct, non-empty game file content, reusing earlier results
 * where they still fit. Run gathers one job per SHA-256 with its piece lengths from Pieces, then
 * works through the jobs in parallel: a verdict found by Recorded is taken over when SameLayout
 * and Carry allow it, otherwise Compress writes the frames anew. Results are added up on the
 * calling thread after the parallel part has ended. The plain objects must already be in the
 * store, since Compress reads them from there.
 */
#include "compressobjects.h"

#include "outputsync.h"
#include "replacefile.h"
#include "sqlitefile.h"
#include "treeobjects.h"

#include "base/async.h"
#include "download/chunkindex.h"
#include "download/compressedform.h"

#include <zstd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSqlQuery>
#include <QtConcurrent/QtConcurrentMap>

#include <atomic>
#include <memory>
#include <mutex>

namespace CompressObjects {

namespace {

// One distinct file content and what became of it. The pieces are fixed before the workers start;
// frames and made are written only by the worker holding the job. made stays false when a served
// object is carried over or the content is kept plain.
struct Job
{
    QString sha256;
    qint64 size = 0;
    QList<quint64> pieces; // bytes of each frame to make, in file order
    QString frames;        // the result
    bool made = false;
};

// The frames a file is cut into: its chunks when it has an index, pieces of
// kFrameBytes otherwise.
bool Pieces(const QString& indexPath, qint64 size, QList<quint64>* pieces, QString* error)
{
    pieces->clear();
    if (!indexPath.isEmpty()) {
        QFile index(indexPath);
        QList<Chunk> chunks;
        QString reason;
        // Reads one byte past the limit, so an oversized index arrives as too long and not cut to
        // a permitted length.
        if (!index.open(QIODevice::ReadOnly) ||
            !ChunkIndex::Parse(index.read(ChunkIndex::kMaxBytes + 1), &chunks, &reason)) {
            *error = indexPath + QStringLiteral(": ") +
                     (reason.isEmpty() ? index.errorString() : reason);
            return false;
        }
        for (const Chunk& chunk : chunks)
            pieces->append(chunk.length);
        return true;
    }
    // The last piece takes the remainder: a file of 10 MiB gives pieces of 4, 4 and 2 MiB.
    for (quint64 at = 0; at < quint64(size); at += kFrameBytes)
        pieces->append(qMin(kFrameBytes, quint64(size) - at));
    return true;
}

// What the served tree's manifests recorded: frames text by SHA-256.
QHash<QString, QString> Recorded(const QString& base, const PublishSource& source)
{
    // No entry and an empty text differ here: the first means nothing is recorded, the second that
    // compression was tried and did not pay. A manifest that is missing or cannot be opened only
    // costs compressing again.
    QHash<QString, QString> recorded;
    if (base.isEmpty())
        return recorded;
    for (const GameSource& game : source.games) {
        const QString path = base + QLatin1Char('/') + game.nickname + QStringLiteral("/patch.db");
        if (!QFile::exists(path))
            continue;
        SqliteFile file(path, SqliteFile::ReadOnly);
        if (!file.isOpen())
            continue;
        QSqlQuery query(file.database());
        // A manifest made without compression has no such column.
        if (query.exec(QStringLiteral("SELECT DISTINCT sha256, stored_frames FROM files WHERE "
                                      "stored_frames IS NOT NULL"))) {
            while (query.next())
                recorded.insert(query.value(0).toString().toLower(), query.value(1).toString());
        }
    }
    return recorded;
}

// The frame sizes of recorded frames text, when it is for this layout.
bool SameLayout(const QString& text, qint64 size, const QList<quint64>& pieces,
                QList<CompressedForm::Frame>* frames)
{
    if (!CompressedForm::Parse(text, quint64(size), frames) || frames->size() != pieces.size())
        return false;
    // Equal counts and a matching total are not enough: frames cut at other offsets would no
    // longer line up with the chunks, and a chunk could not be fetched as one range.
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (frames->at(i).size != pieces.at(i))
            return false;
    }
    return true;
}

// Compresses object into target, a frame for each piece; the frames text,
// or an empty one when the result is not at least 5% smaller.
bool Compress(const QString& object, const QString& target, Job& job, QString* error)
{
    QFile in(object);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = object + QStringLiteral(": ") + in.errorString();
        return false;
    }
    // The frames go to a temporary name first, so a failed or abandoned attempt leaves no partial
    // object under the target's name.
    const QString temporary = ReplaceFile::TemporaryName(target);
    QFile out(temporary);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = temporary + QStringLiteral(": ") + out.errorString();
        return false;
    }
    // One context serves all frames of this file, and each call makes its own, so parallel jobs
    // share none.
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    QByteArray packed;
    QList<CompressedForm::Frame> frames;
    quint64 stored = 0;
    // The largest total still worth keeping: for 1000 bytes it is 950, so 950 is kept and 951 is
    // not.
    const quint64 worthIt = quint64(job.size) - quint64(job.size) / 20;
    bool ok = bool(context);
    for (const quint64 piece : job.pieces) {
        const QByteArray plain = in.read(qint64(piece));
        if (quint64(plain.size()) != piece) {
            *error = object + QStringLiteral(": shorter than its chunks");
            ok = false;
            break;
        }
        // Room for the worst case, so incompressible data cannot overflow the buffer.
        packed.resize(qsizetype(ZSTD_compressBound(size_t(piece))));
        const size_t length = ZSTD_compressCCtx(context.get(), packed.data(), size_t(packed.size()),
                                                plain.constData(), size_t(plain.size()), kLevel);
        if (ZSTD_isError(length)) {
            *error = object + QStringLiteral(": ") + QString::fromUtf8(ZSTD_getErrorName(length));
            ok = false;
            break;
        }
        stored += length;
        if (stored > worthIt)
            break; // it will not pay: the rest is not compressed for nothing
        frames.append({piece, quint64(length)});
        if (out.write(packed.constData(), qint64(length)) != qint64(length)) {
            *error = temporary + QStringLiteral(": ") + out.errorString();
            ok = false;
            break;
        }
    }
    out.close();
    // Giving up because it does not pay returns true with empty frames; only a real failure
    // returns false.
    if (!ok || stored > worthIt || frames.size() != job.pieces.size()) {
        QFile::remove(temporary);
        job.frames.clear();
        return ok;
    }
    // Checked after close(), because buffered bytes may fail to reach the disk only then.
    if (out.error() != QFileDevice::NoError || !ReplaceFile::Replace(temporary, target, error)) {
        if (error->isEmpty())
            *error = temporary + QStringLiteral(": ") + out.errorString();
        QFile::remove(temporary);
        return false;
    }
    job.frames = CompressedForm::Write(frames);
    job.made = true;
    return true;
}

// Takes base/path into tree/path, unless the tree has it already: the
// publisher's one way of carrying a file over (a hard link, else a copy).
bool Carry(const QString& base, const QString& tree, const QString& path)
{
    QString ignored;
    // The reason for a failed carry is dropped: Adopt words its own error, and Run falls back to
    // compressing.
    return QFile::exists(tree + QLatin1Char('/') + path) ||
           OutputSync::CarryOver(base, tree, path, &ignored);
}

} // namespace

bool Adopt(const QString& other, const QString& tree, const QString& sha256, QString* error)
{
    // Lower case, as Run uses for its jobs, so both arrive at the same path.
    const QString path = CompressedForm::ServerPath(sha256.toLower());
    if (!QFile::exists(other + QLatin1Char('/') + path))
        return true;
    if (Carry(other, tree, path))
        return true;
    *error = tree + QLatin1Char('/') + path + QStringLiteral(": cannot be linked or copied");
    return false;
}

bool Run(const QString& base, const QString& tree, const PublishSource& source,
         TreeObjects& objects, bool verifyAll, QHash<QString, QString>* frames, Summary* summary,
         QString* error)
{
    // What the last publish recorded is trusted only without --verify-all.
    const QHash<QString, QString> recorded =
        verifyAll ? QHash<QString, QString>() : Recorded(base, source);
    QList<Job> jobs;
    QSet<QString> seen;
    for (const GameSource& game : source.games) {
        const QHash<QString, QString> indexes = objects.chunkIndexes(game.nickname);
        for (const SourceFile& file : game.files) {
            const QString sha256 = file.sha256.toLower();
            // A content shared by several files or games gets one job, cut by the index of the
            // first file met. This also keeps two workers from writing the same target.
            if (file.size <= 0 || sha256.isEmpty() || seen.contains(sha256))
                continue;
            seen.insert(sha256);
            Job job;
            job.sha256 = sha256;
            job.size = file.size;
            const QString index = indexes.value(file.path);
            if (!Pieces(index.isEmpty() ? QString() : objects.store().path(index), file.size,
                        &job.pieces, error))
                return false;
            jobs.append(job);
        }
    }
    std::mutex failureLock;
    QString failure;
    std::atomic<bool> failed{false};
    // Each worker changes only its own job, so the results need no lock; the failure text is
    // shared and does. After a failure the jobs not yet begun return at once, while those running
    // finish.
    QtConcurrent::blockingMap(Async::Pool(), jobs, [&](Job& job) {
        if (failed.load())
            return;
        const QString target = CompressedForm::ServerPath(job.sha256);
        const QString inTree = tree + QLatin1Char('/') + target;
        const auto known = recorded.constFind(job.sha256);
        QList<CompressedForm::Frame> layout;
        if (known != recorded.cend()) {
            // Judged by the last publish: not worth it, or made and kept
            // there (the same frames, the same length).
            if (known->isEmpty() && job.pieces.size() > 0) {
                job.frames.clear();
                return;
            }
            const QString served = base + QLatin1Char('/') + target;
            // Carrying comes last because it alone changes the tree. If any of the three tests
            // fails, the job goes on to be compressed afresh.
            if (SameLayout(*known, job.size, job.pieces, &layout) &&
                QFileInfo(served).size() == qint64(CompressedForm::StoredSize(layout)) &&
                Carry(base, tree, target)) {
                job.frames = *known;
                return;
            }
        }
        // When mkpath fails, Compress is not called and jobError stays empty, which is how the
        // folder error below is recognised.
        QString jobError;
        if (QDir().mkpath(QFileInfo(inTree).path()) &&
            Compress(objects.store().path(job.sha256), inTree, job, &jobError))
            return;
        if (jobError.isEmpty())
            jobError = inTree + QStringLiteral(": cannot create its folder");
        const std::lock_guard<std::mutex> hold(failureLock);
        // Only the first failure sets the text; later ones find the flag already set.
        if (!failed.exchange(true))
            failure = jobError;
    });
    if (failed.load()) {
        *error = failure;
        return false;
    }
    for (const Job& job : jobs) {
        // Contents kept plain are entered too, with an empty text, so the verdict can be recorded.
        frames->insert(job.sha256, job.frames);
        ++summary->files;
        summary->plainBytes += job.size;
        QList<CompressedForm::Frame> parsed;
        // A content of 1000 bytes stored as 600 adds 600 to both wireBytes and addedBytes; kept
        // plain, it adds 1000 to wireBytes and nothing to addedBytes.
        if (CompressedForm::Parse(job.frames, quint64(job.size), &parsed)) {
            const qint64 stored = qint64(CompressedForm::StoredSize(parsed));
            ++summary->compressed;
            summary->made += job.made ? 1 : 0;
            summary->wireBytes += stored;
            summary->addedBytes += stored;
        } else {
            summary->wireBytes += job.size;
        }
    }
    return true;
}

} // namespace CompressObjects
