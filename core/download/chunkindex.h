#pragma once

#include "download/chunker.h"
#include "download/downloaditem.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The index of one version of a big file: its chunks in file order, each
// with its length and SHA-256. It is published as an immutable object named
// by its own SHA-256 (which the manifest's `files.chunks_sha256` names), so
// a launcher can tell which chunks it already holds and fetch only the
// others. The format is text, one line per chunk after a header:
//
//   kel-chunks 1
//   <length in decimal> <sha256, 64 lower-case hex digits>
//   ...
//
// A chunk is not stored on its own: its bytes are a range of the whole
// file's object (Locate), fetched with a single-range GET, so a published
// tree holds each byte once.
namespace ChunkIndex {

// Where the bytes of a chunk are served: length bytes from offset in the
// object named object, at serverPath below a server's base. When the file's
// object is compressed with one frame per chunk, the range is the chunk's
// frame in the compressed object and decodes to size bytes; size is 0 for
// a range of the plain object.
struct Place
{
    QString object;
    QString serverPath;
    quint64 offset = 0;
    quint64 length = 0;
    quint64 size = 0;
};

// The place of chunk, a chunk of the file whose SHA-256 is fileSha256.
Place Locate(const QString& fileSha256, const Chunk& chunk);
// The same for a file whose compressed object may list its frames: a frame
// that is the chunk exactly (same start, same length) is its place there;
// otherwise the plain object's range.
Place Locate(const DownloadItem& file, const Chunk& chunk);

// An index larger than this is not one: a 64 GiB file of minimum-size
// chunks has a 21 MiB index.
inline constexpr qint64 kMaxBytes = qint64(32) << 20;

QByteArray Write(const QList<Chunk>& chunks);

// The chunks the index lists, with their offsets; false with the reason in
// words when the text is not an index (bad header, a malformed line, a
// length of 0 or over the chunker's maximum, more than kMaxBytes).
bool Parse(const QByteArray& text, QList<Chunk>* chunks, QString* reason = nullptr);

} // namespace ChunkIndex
