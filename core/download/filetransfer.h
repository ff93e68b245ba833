#pragma once

#include "download/downloaditem.h"
#include "download/fetch.h"
#include "download/filesink.h"
#include "download/itemoutcome.h"
#include "download/rundefaults.h"
#include "download/streamingfile.h"

#include <QElapsedTimer>
#include <QObject>

#include <atomic>
#include <memory>

class QNetworkAccessManager;

// One file fetched from the server into its place: the run's one Fetch
// into the file's partial file (FileSink), after what a whole file needs
// first: continuing a partial file kept by an earlier run (its bytes are
// hashed on the thread pool, not here) and the check for room on the disk.
// It lives in the run's worker thread.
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
        // May be sent on a connection behind other requests (a small file).
        bool pipelined = false;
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
    // Ends the transfer from the event loop, before any request.
    void failLater(ItemOutcome outcome, const QString& reason, bool keep);
    void ended(ItemOutcome outcome, const QString& reason);
    void report(bool force);

    DownloadItem entry;
    const std::atomic_bool* cancelFlag;
    FileSink sink;
    Fetch fetch;
    // Set when the transfer ends or is destroyed: stops hashing kept bytes
    // on the pool, which may outlive the transfer.
    std::shared_ptr<std::atomic_bool> hashStop = std::make_shared<std::atomic_bool>(false);
    QElapsedTimer sinceReport;
    quint64 lastPercent = ~quint64(0);
};
