#include "download/memorysink.h"

#include "download/chunker.h"
#include "download/digest.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

// The largest limit for which a body's room is taken before it arrives: a
// chunk's. An index's limit is far above what one holds.
constexpr qint64 kReserveUpTo = qint64(Chunker::kMaxSize);

} // namespace

MemorySink::MemorySink(const QString& objectSha256, qint64 bodyLimit)
    : sha256(objectSha256.toLower()), limit(bodyLimit)
{
}

bool MemorySink::prepare(QNetworkRequest* request, const ServerCursor&)
{
    data.clear();
    if (limit > 0 && limit <= kReserveUpTo)
        data.reserve(limit);
    status = 0;
    contentRange.clear();
    // The digest covers the bytes as published, not a compressed form.
    request->setRawHeader("Accept-Encoding", "identity");
    rangeAsked = !prefix.isEmpty();
    if (rangeAsked)
        request->setRawHeader("Range", "bytes=" + QByteArray::number(prefix.size()) + "-");
    return true;
}

FetchSink::Answer MemorySink::answer(const QNetworkReply& reply, int answerStatus,
                                     const ServerCursor&)
{
    status = answerStatus;
    const bool success = status >= 200 && status <= 299;
    if (rangeAsked && (status == 416 || (success && status != 200 && status != 206))) {
        prefix.clear(); // the range was refused: the object is fetched whole
        return {Answer::Kind::AskAgain, QString()};
    }
    if (!success)
        return {Answer::Kind::NoBody, QString()}; // an error page is not the object
    contentRange = reply.rawHeader("Content-Range");
    return {Answer::Kind::Body, QString()};
}

bool MemorySink::write(const QByteArray& piece)
{
    data.append(piece);
    return true;
}

FetchSink::Verdict MemorySink::complete(const ServerCursor&)
{
    // Only a piece that starts where the known bytes end completes them; a
    // whole object (200) stands on its own.
    const bool completes =
        rangeAsked && status == 206 &&
        contentRange.startsWith("bytes " + QByteArray::number(prefix.size()) + "-");
    if (completes)
        data.prepend(prefix);
    Digest digest(Digest::Algorithm::Sha256);
    digest.addData(data);
    const bool right = digest.hex() == sha256 && (!rangeAsked || status != 206 || completes);
    if (right) {
        usedPrefix = completes ? quint64(prefix.size()) : 0;
        return {Verdict::Kind::Stored, ItemOutcome::Stored, QString()};
    }
    data.clear();
    if (rangeAsked) {
        // The known bytes were not the object's start, or the server
        // botched the range: fetched whole at once, not counted as a
        // failed try.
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
}
