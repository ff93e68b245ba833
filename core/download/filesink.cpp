#include "download/filesink.h"

#include "base/diskspace.h"
#include "download/servercursor.h"
#include "download/zstdstream.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

namespace {

// "bytes <first>-<last>/<total>": the first byte, or -1 when unreadable.
qint64 RangeStart(const QByteArray& contentRange)
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)\\s*$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(contentRange));
    if (!match.hasMatch())
        return -1;
    bool ok = false;
    const qint64 first = match.captured(1).toLongLong(&ok);
    return ok ? first : -1;
}

} // namespace

FileSink::FileSink(const DownloadItem& item, const Options& sinkOptions, const QString& identity)
    : entry(item), options(sinkOptions), file(sinkOptions.game ? *sinkOptions.game : GameInfo())
{
    file.setExpectedSha256(entry.sha256);
    info.url = identity;
    info.digest = expected();
    info.size = entry.size;
    // A partial file can be continued only when the whole file has a digest
    // that covers the spliced result.
    if (info.digest.isEmpty())
        options.resumable = false;
    storedSize = CompressedForm::StoredSize(entry.frames);
    // The first request's target: the compressed object when its name is
    // what the bytes belong to.
    compressedTarget =
        !entry.frames.isEmpty() && identity == CompressedForm::ServerPath(entry.sha256);
}

quint64 FileSink::wireReceived() const
{
    if (!compressedTarget)
        return file.received();
    return decoder ? storedAt : CompressedForm::Find(entry.frames, file.received()).storedOffset;
}

quint64 FileSink::wireSize() const
{
    return compressedTarget ? storedSize : entry.size;
}

FileSink::~FileSink()
{
    // Whatever was not stored is kept for the next run when it can be
    // continued (a closed window or a stopped run loses no bytes).
    if (options.resumable)
        file.suspend();
    else
        file.discard();
}

QString FileSink::expected() const
{
    // What the content must be: the row's SHA-256 where there is one.
    return entry.sha256.isEmpty() ? entry.crc : entry.sha256;
}

quint64 FileSink::keptFor(PartialInfo* kept) const
{
    return options.resumable ? file.partials().keptFor(entry.localPath, info, kept) : 0;
}

bool FileSink::begin(Digest* hashed, quint64 count, const PartialInfo& kept)
{
    if (options.resumable && hashed &&
        file.continueKept(entry.localPath, std::move(*hashed), count)) {
        info.etag = kept.etag;
        info.lastModified = kept.lastModified;
    } else if (!file.isUnsafe()) {
        file.open(entry.localPath);
    }
    if (file.isUnsafe()) {
        failedAs = ItemOutcome::UnsafePath;
        failedWhy = file.reason();
        return false;
    }
    return true;
}

quint64 FileSink::decodeFrom(quint64 offset)
{
    const CompressedForm::Position at = CompressedForm::Find(entry.frames, offset);
    decoder = std::make_unique<ZstdStream>(entry.size - at.offset);
    storedAt = at.storedOffset;
    skip = offset - at.offset;
    return at.storedOffset;
}

bool FileSink::refuse(ItemOutcome outcome, const QString& why)
{
    failedAs = outcome;
    failedWhy = why;
    return false;
}

bool FileSink::prepare(QNetworkRequest* request, const ServerCursor& cursor)
{
    if (reopen) {
        // The content from the last server was refused and dropped.
        reopen = false;
        if (!begin(nullptr, 0, PartialInfo()))
            return false;
    }
    rangeAsked = false;
    const ServerCursor::Target& target = cursor.target();
    const bool sameContent = info.url == cursor.identity();
    decoder.reset();
    skip = 0;
    compressedTarget = target.object && !entry.frames.isEmpty();
    if (compressedTarget) {
        // The compressed object: the kept bytes are decoded ones, continued
        // from the start of their last frame (the whole of it is asked for
        // again and decoded, what the file holds dropped).
        if (options.resumable && !rangeRefused && file.received() > 0 && sameContent &&
            file.received() < entry.size) {
            const quint64 from = decodeFrom(file.received());
            request->setRawHeader("Range", "bytes=" + QByteArray::number(from) + "-");
            rangeAsked = true;
        } else {
            if (file.received() > 0)
                file.restart();
            decodeFrom(0);
        }
        request->setRawHeader("Accept-Encoding", "identity");
        return true;
    }
    if (options.resumable && !rangeRefused && file.received() > 0 && sameContent) {
        // Only the rest is asked for. An object's name fixes its content,
        // so any server may send the rest and the digest decides. A path
        // of today is continued only if the file there is still the one
        // the kept bytes came from; otherwise the server sends the whole
        // file and the kept bytes are dropped.
        if (!target.object && info.validator().isEmpty()) {
            file.restart();
        } else {
            request->setRawHeader("Range", "bytes=" + QByteArray::number(file.received()) + "-");
            if (!target.object)
                request->setRawHeader("If-Range", info.validator());
            // Ranges count bytes of the file as stored, not of a
            // compressed form.
            request->setRawHeader("Accept-Encoding", "identity");
            rangeAsked = true;
        }
    } else if (file.received() > 0) {
        file.restart();
    }
    return true;
}

FetchSink::Answer FileSink::answer(const QNetworkReply& reply, int status,
                                   const ServerCursor& cursor)
{
    if (status == 416 && rangeAsked) {
        // The server has no bytes past the kept ones: they are not a piece
        // of the file it serves now. The file starts over.
        rangeRefused = true;
        file.restart();
        return {Answer::Kind::StartOver,
                QStringLiteral("the server refused the range asked for (416)")};
    }
    if (status < 200 || status >= 300)
        return {Answer::Kind::NoBody, QString()}; // an error page: its body is not the file
    if (status == 206 && !rangeAsked && cursor.target().object) {
        // A piece of an object asked for whole is no answer for it, as a
        // redirect is not: its path of today is asked instead.
        file.restart();
        return {Answer::Kind::NotFound,
                QStringLiteral("the server sent a piece of the object, not the object")};
    }
    if (status == 206) {
        const qint64 first = RangeStart(reply.rawHeader("Content-Range"));
        const quint64 expectedFirst = decoder ? storedAt : file.received();
        if (!rangeAsked || first < 0 || quint64(first) != expectedFirst) {
            // The piece does not start where the kept bytes end: splicing
            // it would make a file that was never published.
            rangeRefused = true;
            file.restart();
            return {Answer::Kind::StartOver,
                    QStringLiteral("the server sent a piece of the file that was not asked for")};
        }
    } else if (file.received() > 0 || (decoder && storedAt > 0)) {
        // A 200 carries the whole file: the server ignored the range, or
        // the file changed since the kept bytes arrived.
        file.restart();
        if (decoder)
            decodeFrom(0);
    }
    info.url = cursor.identity();
    info.etag = reply.rawHeader("ETag");
    info.lastModified = reply.rawHeader("Last-Modified");
    if (options.resumable)
        file.describe(info);
    return {Answer::Kind::Body, QString()};
}

bool FileSink::write(const QByteArray& data)
{
    if (decoder) {
        storedAt += quint64(data.size());
        if (storedAt > storedSize)
            return refuse(ItemOutcome::TransferFailed,
                          QStringLiteral("the server sent more than the %1 bytes of the "
                                         "compressed object")
                              .arg(storedSize));
        bool written = true;
        const ZstdStream::Status status = decoder->feed(data, [&](QByteArrayView bytes) {
            // The bytes the partial file holds already are decoded again
            // from their frame's start, and dropped here.
            const quint64 drop = qMin(skip, quint64(bytes.size()));
            skip -= drop;
            bytes = bytes.sliced(qsizetype(drop));
            written = bytes.isEmpty() || file.write(bytes.toByteArray());
            return written;
        });
        if (status == ZstdStream::Status::Ok)
            return true;
        if (status != ZstdStream::Status::Refused) {
            // Bytes that decode past the file or not at all are no server's
            // mistake on the way: the object there is not this file.
            file.restart();
            return refuse(ItemOutcome::DigestMismatch, decoder->reason());
        }
    } else if (file.write(data)) {
        return true;
    }
    // The disk refuses the file: fetching the rest would be for nothing.
    failedWhy = file.reason();
    failedAs = ItemOutcome::CouldNotWrite;
    if (file.outcome() == ItemOutcome::NotEnoughSpace) {
        failedAs = ItemOutcome::NotEnoughSpace;
        failedWhy = DiskSpace::NotEnoughText(qMax(entry.size, file.received()) - file.written());
    }
    return false;
}

FetchSink::Verdict FileSink::complete(const ServerCursor&)
{
    if (decoder && !decoder->atFrameEnd()) {
        // Cut inside a frame, yet answered as complete: what is decoded is
        // kept and the rest asked for.
        return {Verdict::Kind::Retry, ItemOutcome::TransferFailed,
                QStringLiteral("the compressed object ends inside a frame")};
    }
    if (file.finish(true, entry.crc, options.check))
        return {Verdict::Kind::Stored, ItemOutcome::Stored, QString()};
    ItemOutcome outcome = file.outcome();
    QString reason = file.reason();
    if (outcome == ItemOutcome::NotSigned && !options.signedContent) {
        // Without a key a SHA-256 says only what the publisher put
        // there: a file that differs was damaged on the way.
        outcome = ItemOutcome::DigestMismatch;
        reason = QStringLiteral("damaged in transfer (its digest is not the published one)");
    }
    // Another server may have the right bytes; a row that names no
    // digest at all is no server's fault.
    const bool otherContent =
        outcome == ItemOutcome::NotSigned || outcome == ItemOutcome::DigestMismatch;
    if (otherContent && expected() != MissingSha256) {
        reopen = true;
        return {Verdict::Kind::OtherBytes, outcome, reason};
    }
    return {Verdict::Kind::Fail, outcome, reason};
}

void FileSink::close(ItemOutcome, bool keep)
{
    if (keep && options.resumable)
        file.suspend();
    else
        file.discard();
}
