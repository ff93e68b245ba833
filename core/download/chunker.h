#pragma once

#include "download/digest.h"

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <array>

// One piece of a file cut by the Chunker: where it starts, how long it is
// and the SHA-256 of its bytes (lower-case hex).
struct Chunk
{
    quint64 offset = 0;
    quint64 length = 0;
    QString sha256;
};

// Cuts a stream of bytes into content-defined chunks, so that inserting or
// removing bytes moves only the chunks around the change: a cut falls where
// the last 64 bytes hash to a pattern, not at a fixed offset. The rolling
// hash is a gear hash with normalised chunking (FastCDC, Xia et al., USENIX
// ATC 2016): below the minimum no cut is looked for, up to the average a
// stricter pattern is asked for and after it a looser one, and the maximum
// cuts regardless. The publisher and the launcher cut with this one class,
// so both sides find the same chunks in the same bytes.
//
// Bytes are fed in pieces of any size; each finished chunk (with its
// SHA-256) is appended to chunks(). finish() closes the last one.
class Chunker
{
public:
    static constexpr quint64 kMinSize = quint64(256) << 10;
    static constexpr quint64 kAverageSize = quint64(1) << 20;
    static constexpr quint64 kMaxSize = quint64(4) << 20;

    // hashChunks false: the chunks are cut but their sha256 is left empty,
    // for a caller that hashes their bytes elsewhere (on another core).
    explicit Chunker(bool hashChunks = true);

    void add(QByteArrayView data);
    // Ends the last chunk; a stream of no bytes has no chunk.
    void finish();

    const QList<Chunk>& chunks() const { return done; }
    QList<Chunk> takeChunks();
    quint64 total() const { return position; }

    // The offsets in data (relative to its start) after which a chunk ends
    // for a whole buffer that starts a stream: the cut rule alone, without
    // hashing. For tests and measurements.
    static QList<quint64> CutPoints(QByteArrayView data);

private:
    // Bytes of the current chunk from which on a cut may fall; returns the
    // count of bytes of data taken into the current chunk, which ends there
    // when *cut is set.
    qsizetype scan(const uchar* data, qsizetype size, bool* cut);
    void endChunk();

    Digest hash{Digest::Algorithm::Sha256};
    bool hashing = true;
    QList<Chunk> done;
    quint64 position = 0; // bytes fed so far
    quint64 start = 0;    // offset of the current chunk
    quint64 length = 0;   // bytes in the current chunk
    quint64 gear = 0;     // the rolling hash
};
