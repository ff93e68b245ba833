/*
 * Turns a file's chunk list into its text index and back, and works out which byte range of which
 * object holds a chunk. Write leaves offsets out and Parse rebuilds them by adding up the lengths,
 * so the chunks must run from offset 0 without gaps. Nothing is kept between calls.
 */
#include "download/chunkindex.h"

#include "library/gamepaths.h"

namespace ChunkIndex {

namespace {

constexpr char kHeader[] = "kel-chunks 1";

bool IsLowerHex(QByteArrayView text)
{
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool Refuse(QString* reason, const QString& why)
{
    if (reason)
        *reason = why;
    return false;
}

} // namespace

Place Locate(const QString& fileSha256, const Chunk& chunk)
{
    const QString object = fileSha256.toLower();
    return Place{object, GamePaths::ObjectServerPath(object), chunk.offset, chunk.length, 0};
}

Place Locate(const DownloadItem& file, const Chunk& chunk)
{
    // With frames of 100 bytes stored as 40 and 50 stored as 30, a chunk at 100 of length 50 gets
    // offset 40, length 30 and size 50. One at 100 of length 20 is no whole frame and takes the
    // plain range, as any chunk does when there are no frames.
    const CompressedForm::Position at = CompressedForm::Find(file.frames, chunk.offset);
    if (at.index >= file.frames.size() || at.offset != chunk.offset ||
        file.frames.at(at.index).size != chunk.length)
        return Locate(file.sha256, chunk);
    const QString object = file.sha256.toLower();
    return Place{object, CompressedForm::ServerPath(object), at.storedOffset,
                 file.frames.at(at.index).stored, chunk.length};
}

QByteArray Write(const QList<Chunk>& chunks)
{
    QByteArray text(kHeader);
    text.append('\n');
    for (const Chunk& chunk : chunks) {
        text.append(QByteArray::number(chunk.length));
        text.append(' ');
        text.append(chunk.sha256.toLatin1());
        text.append('\n');
    }
    return text;
}

bool Parse(const QByteArray& text, QList<Chunk>* chunks, QString* reason)
{
    if (text.size() > kMaxBytes)
        return Refuse(reason,
                      QStringLiteral("the chunk index is larger than %1 bytes").arg(kMaxBytes));
    QList<Chunk> parsed;
    qsizetype at = 0;
    int lineNumber = 0;
    quint64 offset = 0;
    while (at < text.size()) {
        qsizetype end = text.indexOf('\n', at);
        if (end < 0)
            return Refuse(reason, QStringLiteral("the chunk index ends inside a line"));
        const QByteArrayView line(text.constData() + at, end - at);
        at = end + 1;
        if (lineNumber++ == 0) {
            if (line != QByteArrayView(kHeader))
                return Refuse(reason, QStringLiteral("the chunk index has no known header"));
            continue;
        }
        const qsizetype space = line.indexOf(' ');
        const QByteArrayView digits = space > 0 ? line.first(space) : QByteArrayView();
        const QByteArrayView digest = space > 0 ? line.sliced(space + 1) : QByteArrayView();
        // Twenty digits is the longest a quint64 can be. The digit test keeps out signs and
        // spaces, which toULongLong would accept; toULongLong itself clears ok on overflow.
        bool ok = digits.size() > 0 && digits.size() <= 20;
        for (const char c : digits)
            ok = ok && c >= '0' && c <= '9';
        const quint64 length = ok ? digits.toByteArray().toULongLong(&ok) : 0;
        if (!ok || length == 0 || length > Chunker::kMaxSize || digest.size() != 64 ||
            !IsLowerHex(digest))
            return Refuse(
                reason,
                QStringLiteral("line %1 of the chunk index is not a chunk").arg(lineNumber));
        Chunk chunk;
        chunk.offset = offset;
        chunk.length = length;
        chunk.sha256 = QString::fromLatin1(digest);
        // The sum cannot overflow: a line takes at least 67 bytes, so kMaxBytes allows about
        // 500,000 chunks of at most 4 MiB, under 2 TiB.
        offset += length;
        parsed.append(chunk);
    }
    if (lineNumber == 0)
        return Refuse(reason, QStringLiteral("the chunk index is empty"));
    // Written only once every line has passed, so a refused index leaves the caller's list as it
    // was.
    if (chunks)
        *chunks = parsed;
    return true;
}

} // namespace ChunkIndex
