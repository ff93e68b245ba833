#pragma once

#include "download/itemoutcome.h"

#include <QByteArray>
#include <QString>

class QNetworkReply;
class QNetworkRequest;
class ServerCursor;

// Where the body of one Fetch goes, and the judge of what arrived: the
// partial file of a whole file (FileSink), memory for chunk indexes and
// chunks (MemorySink). The fetch owns the request, the stall rule, the
// retries and the servers; a sink owns the bytes and says, at each of the
// steps below, what they mean for the fetch.
class FetchSink
{
public:
    // What the sink makes of an answer's status and headers, once, before
    // its body.
    struct Answer
    {
        enum class Kind
        {
            Body,      // the body is the content (or part of it): write() follows
            NoBody,    // not the content (an error page, a redirect): the status decides
            AskAgain,  // a range botched: the same target again at once, not a failed try
            StartOver, // a range botched: a failed try, from the first byte
            NotFound,  // not the content here: as for a 404
        };
        Kind kind = Kind::Body;
        QString reason;
    };

    // What the sink makes of a body that arrived whole.
    struct Verdict
    {
        enum class Kind
        {
            Stored,     // the content is right and now where it belongs
            AskAgain,   // the same target again at once, not a failed try
            Retry,      // wrong bytes: a failed try (another server, or the same later)
            OtherBytes, // wrong bytes: another server may have the right ones;
                        // with one server the fetch has failed
            Fail,       // the fetch has failed, whatever server is asked
        };
        Kind kind = Kind::Stored;
        ItemOutcome outcome = ItemOutcome::Stored;
        QString reason;
    };

    virtual ~FetchSink() = default;

    // Before each request to cursor's target: the sink forgets a body that
    // was not kept, and adds what it asks for (a range for bytes it holds).
    // False when nothing may be requested at all (failure() says why).
    virtual bool prepare(QNetworkRequest* request, const ServerCursor& cursor) = 0;
    virtual Answer answer(const QNetworkReply& reply, int status, const ServerCursor& cursor) = 0;
    // Bytes of the content held so far, counted against the fetch's limit.
    virtual quint64 held() const = 0;
    // False when the bytes could not be kept (failure() says why); the
    // fetch then fails at once.
    virtual bool write(const QByteArray& data) = 0;
    virtual Verdict complete(const ServerCursor& cursor) = 0;
    // The fetch ended other than Stored; keep: what arrived may be
    // continued later.
    virtual void close(ItemOutcome outcome, bool keep) = 0;
    // Why prepare() or write() refused.
    virtual ItemOutcome failureOutcome() const { return ItemOutcome::CouldNotWrite; }
    virtual QString failure() const { return QString(); }
};
