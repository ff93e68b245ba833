#include "download/memorysink.h"

#include "download/chunker.h"
#include "download/digest.h"
#include "download/zstdstream.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

// The largest limit for which a body's room is taken before it arrives: a
// chunk's. An index's limit is far above what one holds.
constexpr qint64 kReserveUpTo = qint64(Chunker::kMaxSize);

} // namespace

MemorySink::MemorySink(const QString& objectSha256, qint64 bodyLimit,
                       const std::optional<ChunkIndex::Place>& chunkPlace)
    : sha256(objectSha256.toLower()), limit(bodyLimit), place(chunkPlace)
{
    // A frame decodes whole or not at all: no known prefix shortens it.
    if (place && place->size > 0)
        limit = qint64(place->size);
}

MemorySink::~MemorySink() = default;

bool MemorySink::prepare(QNetworkRequest* request, const ServerCursor&)
{
    data.clear();
    if (limit > 0 && limit <= kReserveUpTo)
        data.reserve(limit);
    // The digest covers the bytes as published, not a compressed form.
    request->setRawHeader("Accept-Encoding", "identity");
    rangeExpected.clear();
    decoder.reset();
    stored = 0;
    refusal.clear();
    if (place && place->size > 0) {
        prefix.clear();
        decoder = std::make_unique<ZstdStream>(place->size);
    }
    if (place && place->length > 0) {
        const quint64 first = place->offset + quint64(prefix.size());
        const quint64 last = place->offset + place->length - 1;
        const QByteArray range = QByteArray::number(first) + '-' + QByteArray::number(last);
        request->setRawHeader("Range", "bytes=" + range);
        rangeExpected = "bytes " + range + '/';
    }
    return true;
}

FetchSink::Answer MemorySink::answer(const QNetworkReply& reply, int status, const ServerCursor&)
{
    const bool success = status >= 200 && status <= 299;
    if (rangeExpected.isEmpty()) {
        if (!success)
            return {Answer::Kind::NoBody, QString()}; // an error page is not the object
        return {Answer::Kind::Body, QString()};
    }
    if (status == 416) {
        // Not the object the index was made from (a damaged or foreign
        // one): another try or another server may hold the right one.
        prefix.clear();
        return {Answer::Kind::StartOver,
                QStringLiteral("the object is shorter than the range asked for")};
    }
    if (!success)
        return {Answer::Kind::NoBody, QString()};
    if (status != 206) {
        // The whole object (of maybe some GiB) is not the chunk: not read.
        // Another server may answer ranges; without one the file is
        // fetched whole.
        return {Answer::Kind::NotFound,
                QStringLiteral("the server sent the whole object, not the range asked for")};
    }
    if (!reply.rawHeader("Content-Range").startsWith(rangeExpected)) {
        // A server that botches ranges: as for one that ignores them.
        return {Answer::Kind::NotFound,
                QStringLiteral("the server did not send the range asked for")};
    }
    return {Answer::Kind::Body, QString()};
}

bool MemorySink::write(const QByteArray& piece)
{
    if (!decoder) {
        data.append(piece);
        return true;
    }
    stored += quint64(piece.size());
    // A body that does not decode is judged once it is whole, as a wrong
    // digest is: another try or server may send the right frame.
    if (refusal.isEmpty() && decoder->feed(piece, [this](QByteArrayView bytes) {
            data.append(bytes);
            return true;
        }) != ZstdStream::Status::Ok)
        refusal = decoder->reason();
    return true;
}

FetchSink::Verdict MemorySink::complete(const ServerCursor&)
{
    if (decoder && refusal.isEmpty() && !decoder->atFrameEnd())
        refusal = QStringLiteral("the compressed frame ends early");
    if (!refusal.isEmpty()) {
        data.clear();
        return {Verdict::Kind::Retry, ItemOutcome::DigestMismatch, refusal};
    }
    data.prepend(prefix);
    Digest digest(Digest::Algorithm::Sha256);
    digest.addData(data);
    if (digest.hex() == sha256) {
        usedPrefix = quint64(prefix.size());
        return {Verdict::Kind::Stored, ItemOutcome::Stored, QString()};
    }
    data.clear();
    if (!prefix.isEmpty()) {
        // The known bytes were not the chunk's start: the whole range is
        // asked for at once, not counted as a failed try.
        prefix.clear();
        return {Verdict::Kind::AskAgain, ItemOutcome::Stored, QString()};
    }
    // A damaged or wrong body may be a proxy's or a cut connection's
    // doing, or a mirror's that holds other bytes under this name; another
    // try or another server may bring the right bytes.
    return {Verdict::Kind::Retry, ItemOutcome::DigestMismatch,
            QStringLiteral("its SHA-256 is not the one that names it")};
}

void MemorySink::close(ItemOutcome, bool)
{
    data.clear();
    decoder.reset();
}
