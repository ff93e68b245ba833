#pragma once

#include "download/downloaditem.h"
#include "download/itemoutcome.h"
#include "download/rundefaults.h"
#include "download/servercursor.h"
#include "download/streamingfile.h"
#include "download/throttledread.h"
#include "library/transferpace.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

// One file fetched from the server into its place: the request (with the
// launcher's request rules), streaming to a partial file, continuing a
// partial file kept by an earlier run (its bytes are hashed on the thread
// pool, not here), the check for room on the disk, retrying transient
// failures with back-off, and the store step. With several servers a
// failure moves on to the next one instead (see ServerCursor). It lives in
// the run's worker thread. Every try counts against the attempts, whatever
// made it necessary, so no server can keep a transfer going for ever; the
// one given back is the request of the file's own path after its object
// was not there (with one server), which is no failure of the server.
class FileTransfer : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        int port = RunDefaults::kPort;
        RunDefaults::RetryPolicy retry;
        bool resumable = true; // a partial file may be kept and continued
        quint64 limit = 0;     // most bytes the body may have; 0: no limit
        StreamingFile::ContentCheck check;
        const GameInfo* game = nullptr; // whose folders may be the player's links
        // The run's servers, shared by its transfers; without them the
        // item's url is asked at port.
        std::shared_ptr<ServerList> servers;
        // The item's SHA-256 comes from a signed library: a file that
        // differs is not the one it names, rather than damaged.
        bool signedContent = false;
    };

    FileTransfer(QNetworkAccessManager* manager, const DownloadItem& item, const Options& options,
                 const std::atomic_bool* cancel, QObject* parent = nullptr);
    ~FileTransfer() override;

    const DownloadItem& item() const { return entry; }

    // Starts the transfer; done() follows later, never from within start().
    void start();

    // Files smaller than this are fetched without looking at the free space
    // first: the look costs more than the rare failure it would save.
    static constexpr quint64 kSpaceCheckFrom = quint64(8) << 20;
    // Stops at once; what arrived is kept for the next run when it can be
    // continued. done() reports Cancelled.
    void cancel();

signals:
    void started();
    // The file's bytes so far; once before started() when a kept partial
    // file is continued, with what it holds.
    void progress(quint64 received, quint64 size);
    void networkError(int code);
    void done(ItemOutcome outcome, const QString& reason);

private:
    struct Hashed
    {
        std::shared_ptr<Digest> digest;
        quint64 count = 0;
        bool ok = false;
    };
    void begin(const Hashed& kept, const PartialInfo& keptInfo);
    bool enoughSpace();
    void request();
    void startOver(const QString& reason);
    bool takeHeaders();
    void receive();
    void ended();
    void notFound(const QString& reason);
    void stalled(PaceWatch::Stall how);
    void fail(ItemOutcome outcome, const QString& reason, bool keepPartial);
    void retryOrFail(ItemOutcome outcome, const QString& reason);
    void askNext(ServerCursor::Next next, ItemOutcome outcome, const QString& reason,
                 bool keepPartial);
    void dropReply();
    void report(bool force);

    QNetworkAccessManager* manager;
    DownloadItem entry;
    Options options;
    ServerCursor cursor;
    const std::atomic_bool* cancelFlag;
    StreamingFile file;
    // Set when the transfer ends or is destroyed: stops hashing kept bytes
    // on the pool, which may outlive the transfer.
    std::shared_ptr<std::atomic_bool> hashStop = std::make_shared<std::atomic_bool>(false);
    QPointer<QNetworkReply> reply;
    PaceWatch pace;
    QTimer retryTimer;
    ThrottledRead throttle;
    PartialInfo info;
    int attempt = 0;
    bool headersTaken = false;
    bool rangeAsked = false;
    bool rangeRefused = false; // the server botched a range: fetch from the start
    bool writing = true;       // the answer's body is the file
    qint64 announced = -1;     // Content-Length of the answer, -1 when unknown
    quint64 bodyStart = 0;     // bytes of the file before this answer's body
    bool finishedFlag = false;
    bool reopen = false; // the last content was refused: the next starts afresh
    QElapsedTimer sinceReport;
    quint64 lastPercent = ~quint64(0);
};
