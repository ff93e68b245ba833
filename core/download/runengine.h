#pragma once

#include "download/chunkedtransfer.h"
#include "download/downloadrun.h"
#include "download/filetransfer.h"
#include "download/partialfiles.h"
#include "download/samecontent.h"
#include "download/serverlist.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>

#include <atomic>
#include <memory>

// The working part of a DownloadRun, living in the run's worker thread:
// the queue and its stages, verification on the thread pool, and the
// transfers in flight. Only DownloadRun uses it.
//
// A game is installed when its marker is in place, so the engine keeps the
// game's state honest: before the first file of the run takes its place it
// records the run as incomplete (GamePaths::IncompletePath), it fetches the marker only once
// every other file of the run is in place, and it removes the record only
// when the run ended with every file good.
class RunEngine : public QObject
{
    Q_OBJECT

public:
    RunEngine(const GameInfo& game, DownloadMode mode, const DownloadRun::Settings& settings,
              const QList<DownloadItem>& clientItems, bool withClientStage,
              std::shared_ptr<std::atomic_bool> cancel);
    ~RunEngine() override;

    void begin();
    void stop();

    // Rows for the same target, as one file at a time would take them: the
    // later row decides, in its place in the list. Two transfers never go
    // into one partial file.
    static QList<DownloadItem> OnePerTarget(const QList<DownloadItem>& items);

signals:
    void stageStarted(DownloadRun::Stage stage);
    void itemStarted(int id, const QString& path);
    void itemProgress(int id, quint64 received, quint64 size);
    void networkError(int id, int code);
    void itemDone(int id, const QString& path, ItemOutcome outcome, const QString& reason);
    void bytesProgress(quint64 done, quint64 total);
    // Just before itemDone of a stored file: bytes that came over the network
    // for it, and bytes of it taken from what was already on the disk.
    void itemFetched(int id, const QString& path, quint64 fetched, quint64 reused);
    void finished();

private:
    enum class Check
    {
        Pending,
        Running,
        Good,
        Fetch
    };
    struct Entry
    {
        int id = 0;
        DownloadItem item;
        Check check = Check::Pending;
        LocalChunks local;         // found by verification, for a file with a chunk index
        QList<Chunk> index;        // the file's chunk index, when fetched to check the file by
        quint64 indexBytes = 0;    // its size
        QString indexFailure;      // why it could not be fetched
        quint64 fetchedBefore = 0; // by a chunked attempt that gave way to the whole file
        bool fetchItself = false;  // a copy of the same content failed: no second copy
        bool alone = false;        // on a connection of its own, never behind others
    };
    struct Active
    {
        FileTransfer* transfer = nullptr;
        ChunkedTransfer* chunked = nullptr; // instead of transfer
        int id = 0;
        int manager = 0; // index into managers
        quint64 received = 0;
        quint64 expected = 0;
        quint64 fetchedBefore = 0; // as Entry's
        int units = 0;             // of the run's budget, for a whole file
        bool pipelined = false;
    };

    void enqueue(const DownloadItem& item);
    void pump();
    bool holdMarker(const Entry& head);
    void verifyAhead();
    // A file on the disk with a chunk index is checked by its chunks: its
    // index is fetched first, then the check runs on the pool.
    bool checksByIndex(const Entry& entry) const;
    void fetchIndex(Entry& entry);
    void indexFetched(int id, ObjectFetch* fetch, ObjectFetch::Result result,
                      const QString& reason);
    void startCheck(Entry& entry);
    void verified(int id, bool good, const LocalChunks& local);
    void startTransfer(const Entry& entry);
    bool startChunked(const Entry& entry);
    void chunkedDone(ChunkedTransfer* transfer, ItemOutcome outcome, const QString& reason,
                     bool fallback);
    void transferDone(FileTransfer* transfer, ItemOutcome outcome, const QString& reason);
    void report(int id, const QString& path, ItemOutcome outcome, const QString& reason);
    // A file sent behind others that failed: queued again, alone.
    bool pipelinedAgain(const Active& a, ItemOutcome outcome, const QString& reason);
    // Files with the same content: parks or copies the queue's head when
    // its content is being fetched or is in place already.
    bool takeSameContent();
    void startCopy(const Entry& entry, const QString& from);
    void copyDone(Entry entry, const SameContent::Copied& copied);
    void contentDone(int id, const DownloadItem& item, bool stored);
    bool othersPending() const; // files of the stage not yet done, besides the queue's
    void nextStage();
    void enqueueGameFiles();
    void markIncomplete();
    void end();
    bool durable() const; // makes what the run placed durable
    void reportBytes(bool force);

    GameInfo game;
    DownloadMode mode;
    DownloadRun::Settings settings;
    std::shared_ptr<std::atomic_bool> cancelFlag;
    PartialFiles partials;
    bool withClient = false;
    std::shared_ptr<ServerList> servers; // shared by the run's transfers
    // The network layer opens at most six connections to a host per
    // manager, so a run allowed more has one manager for every six.
    QList<QNetworkAccessManager*> managers;
    int leastBusyManager() const;
    // The run's requests in flight are bounded in units: a request that has
    // its connection to itself takes kRequestsPerConnection of them, a small
    // file sent behind others one.
    int budget() const;
    int unitsInFlight() const;
    int chunkUnits() const;
    bool pipelines(const Entry& entry) const;
    int unitsFor(const Entry& entry) const;
    // Chunk requests the run allows now: all the room there is, or, while
    // files wait in the queue, no more than half the budget for chunks.
    int chunkRoom() const;
    bool queueWaits() const;
    void feedChunks();
    QList<Entry> queue;
    QList<Active> active;
    int nextId = 0;
    using Stage = DownloadRun::Stage;
    Stage stage = Stage::Client;
    int checking = 0;
    int markerId = -1; // the entry of the game's marker, fetched last
    bool manifestFailed = false;
    bool anyFailed = false;  // a file of the run is not in place
    bool incomplete = false; // the incomplete record was made by this run
    bool ended = false;
    bool pumping = false;
    // By SameContent::Key: where content of this run lies good on the disk,
    // and the entries waiting for a transfer of content in flight.
    QHash<QString, QString> contentInPlace;
    struct Waiting
    {
        int fetching = 0; // the entry whose transfer brings the content
        QList<Entry> entries;
    };
    QHash<QString, Waiting> contentWaiting;
    int copying = 0;           // copies of such content running on the pool
    int requestsEnded = 0;     // of whole files and chunks, in this run
    bool noPipelining = false; // the server lost or mixed up requests sent behind others
    bool noIndexFirst = false; // an index could not be fetched: files are checked plainly
    QList<ObjectFetch*> indexFetches;
    quint64 bytesDone = 0;  // of files now in place
    quint64 bytesTotal = 0; // expected bytes of every file fetched so far
    QElapsedTimer sinceBytes;
};
