#pragma once

#include "base/async.h"
#include "base/portalsettings.h"
#include "download/downloaditem.h"
#include "download/itemoutcome.h"
#include "download/rundefaults.h"
#include "library/gameinfo.h"
#include "library/mirrors.h"

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

class RunEngine;

// One download, patch or repair run of one game, without any window: it
// brings the game's client and game files on disk in line with what the
// server publishes and reports what it does through signals.
//
// A run passes through the four stages of Stage in order. Every file is verified
// first and fetched only when it is missing or differs. Verification, and
// the hashing of kept partial files, runs on the launcher's own thread
// pool (Async::Pool, never Qt's global one, which the window paints with);
// transfers, hashing of received bytes, writing and storing run in the
// run's worker thread, several files at once; the run's signals arrive in
// the thread that created it. Within a stage, files are reported in queue
// order as far as their verification goes, and transfers may end in any
// order. The library and manifests are read through handles of their own
// that exist only while they are read.
class DownloadRun : public QObject
{
    Q_OBJECT

public:
    // The stages of a run, in their order.
    enum class Stage
    {
        Client,    // the client build's files (download and repair runs)
        Manifest,  // the game's manifest
        GameFiles, // the game files the manifest lists, the marker last
        Finished
    };
    Q_ENUM(Stage)
    // The line that says a stage has started; empty for Finished.
    static QString StageText(Stage stage);

    struct Settings
    {
        QString baseUrl;                             // the server's base text; "" when none
        int port = RunDefaults::kPort;               // every request goes to this port
        int connections = RunDefaults::kConnections; // files in flight (bounded there)
        bool serverKnown = true;
        RunDefaults::RetryPolicy retry; // for every request of the run
        // The servers in the order they are asked: baseUrl/port first, then
        // the mirrors. Empty: baseUrl and port alone. With more than one, a
        // failed request moves on to the next server instead of retrying.
        QList<Mirrors::Server> servers;
        // A public key is configured: the library is signed, every file is
        // checked by the SHA-256 it names, and the manifest must be the one
        // it pins (manifestPin, filled in when the run starts).
        bool signedContent = false;
        QString manifestPin;
    };

    // "assets.pak: 3.1 MiB fetched, 4.0 GiB reused" for a file updated from
    // its chunks; the file's name and the fetched size alone when nothing
    // was reused.
    static QString FetchedText(const QString& path, quint64 fetched, quint64 reused);

    // Built from the launcher's settings record.
    static Settings FromPortalSettings(const PortalSettings& settings);

    // Download and repair runs bring the game's client build too; a patch
    // run only the game's files.
    static bool HasClientStage(DownloadMode mode)
    {
        return mode == DownloadMode::Download || mode == DownloadMode::Repair;
    }

    struct Failure
    {
        QString path;
        ItemOutcome outcome;
        QString reason;
    };

    struct Summary
    {
        int verified = 0;
        int stored = 0;
        QList<Failure> failures;
        bool cancelled = false;
        // Bytes that came over the network for stored files, and bytes of
        // updated files taken from what was already on the disk.
        quint64 bytesFetched = 0;
        quint64 bytesReused = 0;
        bool succeeded() const { return failures.isEmpty() && !cancelled; }
        // One sentence: all good, or how many files were not stored and why.
        QString text() const;
        // One line for each file not stored: "<path>: <reason>".
        QStringList failureLines() const;
    };

    DownloadRun(const GameInfo& game, DownloadMode mode, const Settings& settings,
                QObject* parent = nullptr);
    ~DownloadRun() override; // stops a run still in progress, keeping partial files
    DownloadRun(const DownloadRun&) = delete;
    DownloadRun& operator=(const DownloadRun&) = delete;

    // Starts the run. The client's file list and the manifest's pin are read
    // here; the rest runs in the worker.
    void start();

    // Stops the run: transfers end at once keeping what arrived for the
    // next run, no further file is started, and finished() follows.
    void cancel();

    bool isFinished() const { return done; }
    const Summary& summary() const { return result; }
    const GameInfo& gameInfo() const { return game; }

signals:
    void stageStarted(DownloadRun::Stage stage);
    void itemStarted(int id, const QString& path);
    // Before itemStarted(id) once when the file continues bytes an earlier
    // run kept: received is what they count.
    void itemProgress(int id, quint64 received, quint64 size);
    void networkError(int id, int code);
    void itemDone(int id, const QString& path, ItemOutcome outcome, const QString& reason);
    // Bytes of the files being fetched: done so far, of the total expected.
    void bytesProgress(quint64 done, quint64 total);
    // Just before itemDone of a stored file: bytes fetched for it over the
    // network and bytes of it reused from the disk (0 for a file fetched
    // whole). FetchedText() words it for the file's line.
    void itemFetched(int id, const QString& path, quint64 fetched, quint64 reused);
    void finished();

private:
    void onItemDone(int id, const QString& path, ItemOutcome outcome, const QString& reason);
    void onFinished();
    void endWorker();

    GameInfo game;
    DownloadMode mode;
    Settings settings;
    std::shared_ptr<std::atomic_bool> cancelFlag;
    RunEngine* engine = nullptr; // lives in worker, deleted there as it ends
    Async::Thread worker;
    Summary result;
    bool done = false;
};
