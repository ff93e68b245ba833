#pragma once

#include "download/chunkedtransfer.h"
#include "download/downloadrun.h"
#include "download/filetransfer.h"

#include <QElapsedTimer>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <memory>

// The working part of a DownloadRun, living in the run's worker thread:
// the queue and its stages, verification on a thread pool, and the
// transfers in flight. Only DownloadRun uses it.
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

signals:
    void stageStarted(int stage);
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
        LocalChunks local; // found by verification, for a file with a chunk index
    };
    struct Active
    {
        FileTransfer* transfer = nullptr;
        ChunkedTransfer* chunked = nullptr; // instead of transfer
        int id = 0;
        int manager = 0; // index into managers
        quint64 received = 0;
        quint64 expected = 0;
    };

    void enqueue(const DownloadItem& item);
    void pump();
    void verifyAhead();
    void verified(int id, bool good, const LocalChunks& local);
    void startTransfer(const Entry& entry);
    bool startChunked(const Entry& entry);
    void chunkedDone(ChunkedTransfer* transfer, ItemOutcome outcome, const QString& reason,
                     bool fallback);
    void transferDone(FileTransfer* transfer, ItemOutcome outcome, const QString& reason);
    void nextStage();
    void dropStalePartials(const QList<DownloadItem>& items);
    void reportBytes(bool force);

    GameInfo game;
    DownloadMode mode;
    DownloadRun::Settings settings;
    std::shared_ptr<std::atomic_bool> cancelFlag;
    // The network layer opens at most six connections to a host per
    // manager, so a run allowed more has one manager for every six.
    QList<QNetworkAccessManager*> managers;
    int leastBusyManager() const;
    QThreadPool pool;
    QList<Entry> queue;
    QList<Active> active;
    int nextId = 0;
    int stage = 0;
    int checking = 0;
    bool manifestFailed = false;
    bool ended = false;
    bool pumping = false;
    quint64 bytesDone = 0;  // of files whose transfer ended
    quint64 bytesTotal = 0; // expected bytes of every file fetched so far
    QElapsedTimer sinceBytes;
};
