#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// How a file's object may also be stored compressed. Beside the plain
// object (which older launchers and trees keep using) a publisher may put
// objects/<sha256>.zst: zstd frames, concatenated, that decode to the very
// bytes the SHA-256 names. Each frame decodes on its own, so a chunk of a
// chunked file (one frame per chunk) is one range of the compressed object,
// and a cut transfer is continued from the start of the frame it was in.
// The manifest row lists the frames as text: "<bytes>:<stored>" for each,
// separated by single spaces, in file order.
namespace CompressedForm {

struct Frame
{
    quint64 size = 0;   // bytes it decodes to
    quint64 stored = 0; // bytes it takes in the compressed object
};

// Where a byte of the file is: in the frame at index, which starts at
// offset in the file and at storedOffset in the compressed object. A byte
// past the last frame is at index frames.size(), the ends of both.
struct Position
{
    qsizetype index = 0;
    quint64 offset = 0;
    quint64 storedOffset = 0;
};

// The compressed object's path below a server's base.
QString ServerPath(const QString& sha256);

QString Write(const QList<Frame>& frames);

// The frames text lists; false (and no frame) unless every frame is well
// formed, none is empty and they decode to fileSize bytes in all.
bool Parse(const QString& text, quint64 fileSize, QList<Frame>* frames);

quint64 StoredSize(const QList<Frame>& frames);

// Bytes a first fetch of a file of fileSize takes on the wire: its
// compressed object's when it has frames, else the file's.
quint64 WireBytes(quint64 fileSize, const QList<Frame>& frames);

Position Find(const QList<Frame>& frames, quint64 offset);

} // namespace CompressedForm
