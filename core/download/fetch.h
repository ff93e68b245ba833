#pragma once

#include "download/downloaditem.h"
#include "download/fetchsink.h"
#include "download/itemoutcome.h"
#include "download/rundefaults.h"
#include "download/servercursor.h"
#include "download/throttledread.h"
#include "library/transferpace.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

// One item fetched from the run's servers into a FetchSink: the one
// request, stall and retry state machine of a run, for whole files, chunk
// indexes and chunks alike. Each request follows the launcher's request
// rules (RequestRules) and is aimed by a ServerCursor; a server that
// stays silent or trickles below the floor rate (PaceWatch) has stalled,
// unless the speed cap holds what it sent. A failure the server may not
// make again is tried again with back-off on one server, or moves on to
// the next with several (ServerCursor::retryAfter); its class comes from
// RequestRules::Classify. Every try counts against the attempts, whatever
// made it necessary, so no server can keep a fetch going for ever; the
// ones given back are a range the sink asks again without, and the path of
// today asked after its object was missing (with one server), neither a
// failure of the server. It lives in the run's worker thread.
class Fetch : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        int port = RunDefaults::kPort;
        RunDefaults::RetryPolicy retry;
        quint64 limit = 0; // most bytes the content may have; 0: no limit
        // The run's servers; without them the item's url is asked at port.
        std::shared_ptr<ServerList> servers;
        // May be sent on a connection behind other requests (a small file).
        bool pipelined = false;
    };

    Fetch(QNetworkAccessManager* manager, const DownloadItem& item, const Options& options,
          FetchSink* sink, const std::atomic_bool* cancel, QObject* parent = nullptr);
    ~Fetch() override;

    const ServerCursor& cursor() const { return aim; }
    bool isFinished() const { return finished; }
    // Requests, every try and every range asked again included.
    int requests() const { return sent; }

    // Sends the first request now; done() follows later.
    void start();
    // Stops at once, keeping what may be continued: done(Cancelled).
    void cancel();
    // Ends the fetch without (another) request.
    void fail(ItemOutcome outcome, const QString& reason, bool keep);

signals:
    // Body bytes of the content that just arrived, good or not.
    void arrived(quint64 bytes);
    void networkError(int code);
    void done(ItemOutcome outcome, const QString& reason);

private:
    void request();
    bool takeAnswer();
    void receive();
    void ended();
    void notFound(const QString& reason);
    void stalled(PaceWatch::Stall how);
    void retryOrFail(ItemOutcome outcome, const QString& reason);
    void askNext(ServerCursor::Next next, ItemOutcome outcome, const QString& reason, bool keep);
    void askAgain();
    void end(ItemOutcome outcome, const QString& reason, bool keep);
    void dropReply();

    QNetworkAccessManager* manager;
    Options options;
    ServerCursor aim;
    FetchSink* sink;
    const std::atomic_bool* cancelFlag;
    QPointer<QNetworkReply> reply;
    PaceWatch pace;
    QTimer retryTimer;
    ThrottledRead throttle;
    int attempt = 0; // tries that count against the attempts
    int sent = 0;
    bool answered = false; // the sink has seen this answer's status
    bool body = false;     // this answer's body is the content
    qint64 announced = -1; // its Content-Length, -1 when unknown
    quint64 bodyBytes = 0;
    bool finished = false;
};
