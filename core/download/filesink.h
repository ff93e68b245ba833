#pragma once

#include "download/downloaditem.h"
#include "download/fetchsink.h"
#include "download/partialfiles.h"
#include "download/streamingfile.h"

#include <QString>

// The sink of a whole file: its bytes stream to the partial file beside
// the target (StreamingFile), which replaces the target only when the
// content is the published one. A partial file kept by an earlier run is
// continued with a range where that is safe: an object's name fixes its
// content on every server, a path of today is continued only while the
// server's validator says it is still the file the kept bytes came from.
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

    bool prepare(QNetworkRequest* request, const ServerCursor& cursor) override;
    Answer answer(const QNetworkReply& reply, int status, const ServerCursor& cursor) override;
    quint64 held() const override { return file.received(); }
    bool write(const QByteArray& data) override;
    Verdict complete(const ServerCursor& cursor) override;
    void close(ItemOutcome outcome, bool keep) override;
    ItemOutcome failureOutcome() const override { return failedAs; }
    QString failure() const override { return failedWhy; }

private:
    QString expected() const;

    DownloadItem entry;
    Options options;
    StreamingFile file;
    PartialInfo info;
    bool rangeAsked = false;
    bool rangeRefused = false; // the server botched a range: fetch from the start
    bool reopen = false;       // the last content was refused: the next starts afresh
    ItemOutcome failedAs = ItemOutcome::CouldNotWrite;
    QString failedWhy;
};
