#pragma once

#include "download/chunkassembly.h"
#include "download/downloaditem.h"
#include "download/itemoutcome.h"
#include "download/localchunks.h"
#include "download/objectfetch.h"

#include <QHash>
#include <QList>
#include <QObject>

#include <functional>

#include <atomic>
#include <memory>

class QNetworkAccessManager;

// Brings one file with a chunk index up to date from the chunks it lacks:
// fetches the index (its SHA-256 must be the one the manifest names),
// reuses every chunk of the old file and of a kept partial file that the
// index lists, fetches the others as objects (each with one GET; a chunk
// that starts with the old file's last one asks for the rest with a single
// Range), several at once, and assembles the new file in its partial file
// (ChunkAssembly).
//
// Whatever goes wrong on that way (no index, an index that is not the one
// named, a chunk missing or damaged after its tries, an assembled file
// whose digest is wrong) ends in fallback() with the reason: the caller
// then fetches the file whole, as for a file without an index. It lives in
// the run's worker thread.
class ChunkedTransfer : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString baseUrl; // objects are below it, at GamePaths::ObjectServerPath
        int port = RunDefaults::kPort;
        // The run's servers, shared with its whole-file transfers: objects
        // fail over and count failures as files do. Without them, baseUrl
        // and port only.
        std::shared_ptr<ServerList> servers;
        RunDefaults::RetryPolicy retry;
        int connections = RunDefaults::kConnections; // chunks in flight at once, at most
        // How many more requests the run allows now, besides those of this
        // transfer; none: connections alone bounds. One chunk is always
        // let through when none is in flight, so the file moves on.
        std::function<int()> room;
        const GameInfo* game = nullptr;
        bool signedContent = false; // a public key vouches for the SHA-256s
        // Called once the new file is whole, just before it takes the old
        // one's place (the run records from then on that it changed the
        // game).
        std::function<void()> beforeCommit;
        // The file's index when the run fetched it already (to check the
        // file by it), and the bytes its fetch took: not fetched again.
        QList<Chunk> index;
        quint64 indexBytes = 0;
        // Or why the run's fetch of it failed: the transfer gives way to
        // the whole file at once.
        QString indexFailure;
    };

    ChunkedTransfer(const QList<QNetworkAccessManager*>& managers, const DownloadItem& item,
                    const LocalChunks& local, const Options& options,
                    const std::atomic_bool* cancel, QObject* parent = nullptr);
    ~ChunkedTransfer() override; // keeps what was assembled for the next run

    const DownloadItem& item() const { return entry; }

    // done() or fallback() follows later, never from within start().
    void start();
    // Stops at once, keeping what was assembled; done() reports Cancelled.
    void cancel();

    // Bytes that came over the network (the index and chunk bodies, every
    // try counted), and bytes of the new file taken from the disk.
    quint64 fetchedBytes() const { return fetched; }
    quint64 reusedBytes() const { return reused; }
    int requests() const { return requestCount; }
    // Requests in flight now (the index, chunks).
    int inFlight() const { return int(flying.size()) + (indexFetch ? 1 : 0); }

    // The run has room again: fetches more chunks when some are due.
    void roomFreed();

signals:
    void started();
    // Network bytes so far, of those the plan expects (the index and the
    // missing chunks; 0 until the index is known).
    void progress(quint64 fetched, quint64 toFetch);
    void done(ItemOutcome outcome, const QString& reason);
    void fallback(const QString& reason);
    // A request of this transfer ended: its room is free for others.
    void requestEnded();

private:
    enum class Source
    {
        Fetch,
        File,    // the old file, at from
        Partial, // the partial file, at from
    };
    struct Step
    {
        Chunk chunk;
        Source source = Source::Fetch;
        quint64 from = 0;
        quint64 knownPrefix = 0; // a fetched chunk starting with the old file's last one
    };

    // What the end of every fetch shares: its requests counted, its body
    // taken, the fetch let go. False when the transfer has ended already
    // or ends now (cancelled); the caller then stops.
    bool settle(ObjectFetch* fetch, ObjectFetch::Result result, const QString& reason,
                QByteArray* body);
    void indexDone(ObjectFetch::Result result, const QString& reason);
    // Plans the file's assembly from its index (indexBytes long) and
    // starts the fetches; false when the transfer ended instead.
    bool useIndex(const QList<Chunk>& chunks, quint64 indexBytes);
    void plan(const QList<Chunk>& chunks);
    void fetchMore();
    void startFetch(int step);
    void chunkDone(int step, ObjectFetch* fetch, ObjectFetch::Result result, const QString& reason);
    void scheduleAdvance();
    void advance();
    void giveUp(const QString& reason);
    void end(ItemOutcome outcome, const QString& reason);
    void stopFetches();
    ObjectFetch* makeFetch(const QString& sha256, qint64 limit,
                           const std::optional<ChunkIndex::Place>& place = std::nullopt);
    void report();
    // Bytes a fetch of step takes on the wire: its frame where the file's
    // object is compressed, else the chunk less what the old file holds.
    quint64 wireBytes(const Step& step) const;

    QList<QNetworkAccessManager*> managers;
    DownloadItem entry;
    LocalChunks local;
    Options options;
    const std::atomic_bool* cancelFlag;
    std::unique_ptr<ChunkAssembly> assembly;
    ObjectFetch* indexFetch = nullptr;
    QList<Step> steps;
    QList<int> toFetch;              // steps to fetch, in file order
    int nextFetch = 0;               // into toFetch
    QHash<int, ObjectFetch*> flying; // by step
    QHash<int, QByteArray> ready;    // fetched, waiting for their turn
    int cursor = 0;                  // the next step to write
    int lane = 0;
    bool advancing = false;
    bool finished = false;
    quint64 fetched = 0;
    quint64 planned = 0;
    quint64 reused = 0;
    int requestCount = 0;
};
