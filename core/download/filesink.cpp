#include "download/filesink.h"

#include "base/diskspace.h"
#include "download/servercursor.h"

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
        if (!rangeAsked || first < 0 || quint64(first) != file.received()) {
            // The piece does not start where the kept bytes end: splicing
            // it would make a file that was never published.
            rangeRefused = true;
            file.restart();
            return {Answer::Kind::StartOver,
                    QStringLiteral("the server sent a piece of the file that was not asked for")};
        }
    } else if (file.received() > 0) {
        // A 200 carries the whole file: the server ignored the range, or
        // the file changed since the kept bytes arrived.
        file.restart();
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
    if (file.write(data))
        return true;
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
