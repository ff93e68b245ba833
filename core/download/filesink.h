#pragma once

#include "download/downloaditem.h"
#include "download/fetchsink.h"
#include "download/partialfiles.h"
#include "download/streamingfile.h"

#include <QString>

#include <memory>

class ZstdStream;

// The sink of a whole file: its bytes stream to the partial file beside
// the target (StreamingFile), which replaces the target only when the
// content is the published one. A partial file kept by an earlier run is
// continued with a range where that is safe: an object's name fixes its
// content on every server, a path of today is continued only while the
// server's validator says it is still the file the kept bytes came from.
// The compressed object of a file (CompressedForm) is decoded as it
// arrives; its partial file holds decoded bytes, and it is continued from
// the start of the frame the kept bytes end in, the bytes decoded again
// up to their end dropped.
class FileSink : public FetchSink
{
public:
    struct Options
    {
        bool resumable = true; // a partial file may be kept and continued
        StreamingFile::ContentCheck check;
        const GameInfo* game = nullptr; // whose folders may be the player's links
        // The item's SHA-256 comes from a signed library: a file that
        // differs is not the one it names, rather than damaged.
        bool signedContent = false;
    };

    // identity: what the first request's bytes belong to
    // (ServerCursor::identity).
    FileSink(const DownloadItem& item, const Options& options, const QString& identity);
    ~FileSink() override; // keeps what may be continued, drops the rest

    bool resumable() const { return options.resumable; }
    // The kept partial file that may be continued: its length, 0 for none.
    quint64 keptFor(PartialInfo* kept) const;
    // Continues the kept partial file whose count bytes were hashed into
    // hashed (none: nothing to continue), or starts afresh when that is no
    // longer possible. False when a link lies on the way (failure() says
    // why).
    bool begin(Digest* hashed, quint64 count, const PartialInfo& kept);

    quint64 received() const { return file.received(); }
    // The transfer's bytes as they travel, for its progress: of the
    // compressed object while that is asked for (kept decoded bytes count
    // up to the start of their frame, where they are continued), of the
    // file otherwise; and the total they count towards.
    quint64 wireReceived() const;
    quint64 wireSize() const;

    bool prepare(QNetworkRequest* request, const ServerCursor& cursor) override;
    Answer answer(const QNetworkReply& reply, int status, const ServerCursor& cursor) override;
    // Bytes on the wire: of the compressed object while it is decoded.
    quint64 held() const override { return decoder ? storedAt : file.received(); }
    bool write(const QByteArray& data) override;
    Verdict complete(const ServerCursor& cursor) override;
    void close(ItemOutcome outcome, bool keep) override;
    ItemOutcome failureOutcome() const override { return failedAs; }
    QString failure() const override { return failedWhy; }

private:
    QString expected() const;
    // Starts decoding the compressed object from the frame that holds the
    // file's byte offset: the stored offset to ask for.
    quint64 decodeFrom(quint64 offset);
    bool refuse(ItemOutcome outcome, const QString& why);

    DownloadItem entry;
    Options options;
    StreamingFile file;
    PartialInfo info;
    bool rangeAsked = false;
    bool rangeRefused = false; // the server botched a range: fetch from the start
    bool reopen = false;       // the last content was refused: the next starts afresh
    ItemOutcome failedAs = ItemOutcome::CouldNotWrite;
    QString failedWhy;
    std::unique_ptr<ZstdStream> decoder; // set while the compressed object is asked for
    quint64 storedAt = 0;                // where its next byte is in the compressed object
    quint64 storedSize = 0;              // its length
    quint64 skip = 0;                    // decoded bytes the partial file holds already
    bool compressedTarget = false;       // the compressed object is (to be) asked for
};
