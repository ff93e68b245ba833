#pragma once

#include "download/chunkindex.h"
#include "download/fetchsink.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class ZstdStream;

// The sink of an immutable object held in memory (a chunk index, a chunk):
// accepted only when its SHA-256 is the one that names it. A chunk is a
// range of its file's object (place), asked for with one single range and
// taken only from a 206 that names that very range. When a chunk's first
// bytes are known (the old last chunk of a file that grew), only the rest
// of its range is asked for and the digest is checked over both; when the
// result does not match, the whole range is asked for at once. A chunk
// whose place is a frame of the compressed object is decoded as it
// arrives, never past the chunk's length.
class MemorySink : public FetchSink
{
public:
    // limit: most bytes the object may have; a chunk's room is taken at
    // once, so its body is not copied into ever larger buffers.
    MemorySink(const QString& sha256, qint64 limit,
               const std::optional<ChunkIndex::Place>& place = std::nullopt);
    ~MemorySink() override;

    void setKnownPrefix(const QByteArray& bytes) { prefix = bytes; }
    quint64 prefixUsed() const { return usedPrefix; }
    // The object once stored; empty otherwise.
    const QByteArray& body() const { return data; }

    bool prepare(QNetworkRequest* request, const ServerCursor& cursor) override;
    Answer answer(const QNetworkReply& reply, int status, const ServerCursor& cursor) override;
    // Bytes on the wire: a compressed frame's count against its stored
    // length.
    quint64 held() const override { return decoder ? stored : quint64(data.size()); }
    bool write(const QByteArray& piece) override;
    Verdict complete(const ServerCursor& cursor) override;
    void close(ItemOutcome outcome, bool keep) override;

private:
    QString sha256;
    qint64 limit;
    std::optional<ChunkIndex::Place> place;
    QByteArray data;
    QByteArray prefix;        // used only with a place
    QByteArray rangeExpected; // the start of the Content-Range a piece must have
    quint64 usedPrefix = 0;
    std::unique_ptr<ZstdStream> decoder; // set while a compressed frame arrives
    quint64 stored = 0;                  // its bytes so far
    QString refusal;                     // why the decoder refused the body
};
