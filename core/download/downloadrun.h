#pragma once

#include "base/portalsettings.h"
#include "download/downloaditem.h"
#include "download/itemoutcome.h"
#include "library/gameinfo.h"

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

class QThread;
class RunEngine;

// One download, patch or repair run of one game, without any window: it
// brings the game's client and game files on disk in line with what the
// server publishes and reports what it does through signals.
//
// A run passes through four stages in order: 0 the client build's files
// (download and repair runs), 1 the manifest, 2 the game files the manifest
// lists, 3 finished. Every file is verified first and fetched only when it
// is missing or differs. Verification hashes on all cores; transfers,
// hashing of received bytes, writing and storing run in a worker thread,
// several files at once; the run's signals arrive in the thread that
// created it. Within a stage, files are reported in queue order as far as
// their verification goes, and transfers may end in any order.
class DownloadRun : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QString baseUrl;     // the server's base text; "" when none is known
        int port = 80;       // every request goes to this port
        int connections = 8; // files in flight at once, 1..16
        bool serverKnown = true;
        int attempts = 3;    // tries for a transient failure, the first included
        int backoffMs = 500; // pause before the second try, doubled after
        int stallMs = 30000; // no byte for this long counts as a cut connection
        // A public key is configured: the library is signed, every file is
        // checked by the SHA-256 it names, and the manifest must be the one
        // it pins (manifestPin, filled in when the run starts).
        bool signedContent = false;
        QString manifestPin;
    };

    // Built from the launcher's settings record.
    static Settings FromPortalSettings(const PortalSettings& settings);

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
        bool succeeded() const { return failures.isEmpty() && !cancelled; }
        // One sentence: all good, or how many files were not stored and why.
        QString text() const;
    };

    DownloadRun(const GameInfo& game, DownloadMode mode, const Settings& settings,
                QObject* parent = nullptr);
    ~DownloadRun() override; // stops a run still in progress, keeping partial files

    // Starts the run. The client's file list is read here, from the library
    // connection that belongs to this thread; the rest runs in the worker.
    void start();

    // Stops the run: transfers end at once keeping what arrived for the
    // next run, no further file is started, and finished() follows.
    void cancel();

    bool isFinished() const { return done; }
    const Summary& summary() const { return result; }

signals:
    void stageStarted(int stage);
    void itemStarted(int id, const QString& path);
    // Before itemStarted(id) once when the file continues bytes an earlier
    // run kept: received is what they count.
    void itemProgress(int id, quint64 received, quint64 size);
    void networkError(int id, int code);
    void itemDone(int id, const QString& path, ItemOutcome outcome, const QString& reason);
    // Bytes of the files being fetched: done so far, of the total expected.
    void bytesProgress(quint64 done, quint64 total);
    void finished();

private:
    void onItemDone(int id, const QString& path, ItemOutcome outcome, const QString& reason);
    void onFinished();
    void stopWorker();

    GameInfo game;
    DownloadMode mode;
    Settings settings;
    std::shared_ptr<std::atomic_bool> cancelFlag;
    QThread* worker = nullptr;
    RunEngine* engine = nullptr;
    Summary result;
    bool done = false;
};
