/*
 * Reads and writes the frame list of a compressed object as text and maps offsets in the plain
 * file to offsets in the stored one. An empty frame list stands for a file without a compressed
 * form.
 */
#include "download/compressedform.h"

#include "library/gamepaths.h"

#include <QStringList>

namespace CompressedForm {

QString ServerPath(const QString& sha256)
{
    return GamePaths::ObjectServerPath(sha256) + QStringLiteral(".zst");
}

// Two frames give, for example, "100:40 50:30": plain size, then stored size. An empty list gives
// an empty text, which Parse refuses.
QString Write(const QList<Frame>& frames)
{
    QStringList parts;
    parts.reserve(frames.size());
    for (const Frame& frame : frames)
        parts << QStringLiteral("%1:%2").arg(frame.size).arg(frame.stored);
    return parts.join(QLatin1Char(' '));
}

bool Parse(const QString& text, quint64 fileSize, QList<Frame>* frames)
{
    // Cleared first, so a refused text leaves an empty list and WireBytes then counts the plain
    // file.
    frames->clear();
    if (text.isEmpty())
        return false;
    QList<Frame> parsed;
    quint64 total = 0;
    for (const QStringView part : QStringView(text).split(QLatin1Char(' '))) {
        const qsizetype colon = part.indexOf(QLatin1Char(':'));
        if (colon <= 0)
            return false;
        bool sizeOk = false;
        bool storedOk = false;
        Frame frame;
        frame.size = part.first(colon).toULongLong(&sizeOk);
        frame.stored = part.sliced(colon + 1).toULongLong(&storedOk);
        // A frame holds at least its header: no frame is empty either way.
        if (!sizeOk || !storedOk || frame.size == 0 || frame.stored == 0 ||
            frame.size > fileSize - total)
            return false;
        // The test above keeps total at or below fileSize, so its subtraction cannot wrap and this
        // sum cannot overflow.
        total += frame.size;
        parsed.append(frame);
    }
    if (total != fileSize)
        return false;
    *frames = parsed;
    return true;
}

quint64 StoredSize(const QList<Frame>& frames)
{
    quint64 total = 0;
    for (const Frame& frame : frames)
        total += frame.stored;
    return total;
}

quint64 WireBytes(quint64 fileSize, const QList<Frame>& frames)
{
    return frames.isEmpty() ? fileSize : StoredSize(frames);
}

// With "100:40 50:30", offset 120 gives index 1, offset 100 and storedOffset 40. An offset of 150
// or more gives index 2, one past the last frame, so callers must check index before using it.
Position Find(const QList<Frame>& frames, quint64 offset)
{
    Position at;
    for (; at.index < frames.size(); ++at.index) {
        const Frame& frame = frames.at(at.index);
        if (offset < at.offset + frame.size)
            break;
        at.offset += frame.size;
        at.storedOffset += frame.stored;
    }
    return at;
}

} // namespace CompressedForm
