#pragma once

#include "actions/runmeter.h"
#include "actions/runstatus.h"
#include "base/portalsettings.h"
#include "download/downloadrun.h"
#include "library/gameinfo.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QStringList>

#include <memory>
#include <vector>

class RunLines;

// The download, patch and repair runs the player started, keyed by the
// game's uuid. It outlives the tiles and every rebuild of the lists, which
// only show what it reports. Runs wait in a queue and go one game at a
// time in queue order (the run's own connections are already parallel); a
// paused or failed run keeps its place until resumed or cancelled. The
// queue is kept in a file (when one is set), so a session that ends with
// runs still waiting can offer them at the next start.
class GameActions : public QObject
{
    Q_OBJECT

public:
    explicit GameActions(const DownloadRun::Settings& settings, QObject* parent = nullptr);
    ~GameActions() override; // stops runs in progress, keeping what arrived

    // Used by runs started from now on.
    void setSettings(const DownloadRun::Settings& settings);

    // Where the queue is kept, rewritten whenever it changes and removed
    // when it empties; empty: nowhere.
    void setQueueFile(const QString& path);
    struct SavedRun
    {
        QString uuid;
        DownloadMode mode = DownloadMode::Download;
        bool paused = false;
    };
    // What a queue file holds, in queue order; unreadable lines are left out.
    static QList<SavedRun> ReadQueueFile(const QString& path);
    static constexpr const char* kQueueFileName = "kel_queue.txt";

    // Puts a run of game at the end of the queue (paused: held until
    // resumed). False when the game already has one, or mode is None.
    bool enqueue(const GameInfo& game, DownloadMode mode, bool paused = false);
    // How far a run that has not started in this session already is, from
    // what an earlier session left on disk (0..100 of the game): a paused
    // or waiting run shows it until it starts.
    void setProgressOnDisk(const QString& uuid, int percent);
    // Stops a run, keeping the bytes that arrived; it keeps its place.
    void pause(const QString& uuid);
    // A paused or failed run waits for its turn again.
    void resume(const QString& uuid);
    // Stops a run and takes it out of the queue; what arrived is kept for
    // a later run of the game.
    void cancel(const QString& uuid);
    void moveUp(const QString& uuid);
    void moveDown(const QString& uuid);
    void moveToFront(const QString& uuid);

    QStringList queue() const; // uuids, in queue order
    bool contains(const QString& uuid) const;
    // What the game's tile shows: its run in the queue, else Incomplete
    // when a run of it was cut off, else None.
    RunStatus status(const QString& uuid) const;
    static RunStatus StatusOutsideQueue(const GameInfo& game);
    GameInfo game(const QString& uuid) const;
    DownloadMode mode(const QString& uuid) const;
    // The run's lines, as the download dialog shows them (every run of the
    // game since it was queued).
    QStringList details(const QString& uuid) const;
    // Row of the file in progress among the details, or -1.
    int currentDetail(const QString& uuid) const;
    // Bytes, speed and time left, as below the dialog's progress bar.
    QString progressText(const QString& uuid) const;
    // A run is going or waits for its turn (paused and failed ones do not).
    bool hasPendingRuns() const;

signals:
    void statusChanged(const QString& uuid, const RunStatus& status);
    // Runs were added, removed or moved, or changed between waiting,
    // running, paused and failed.
    void queueChanged();
    void detailAdded(const QString& uuid, int row);
    void detailChanged(const QString& uuid, int row);
    // A run ended or was stopped, and files of the game may have changed.
    void runEnded(const QString& uuid, bool succeeded);

private:
    enum class State
    {
        Waiting,
        Running,
        Paused,
        Failed
    };
    struct Entry;
    // A stopped run still ending; nothing starts before it is gone.
    struct Ending
    {
        GameInfo game;
        DownloadRun* run;
    };

    Entry* find(const QString& uuid) const;
    qsizetype indexOf(const QString& uuid) const;
    void move(const QString& uuid, qsizetype to);
    void pump();
    void start(Entry& entry);
    void stop(Entry& entry);
    void finished(const QString& uuid);
    void ended(DownloadRun* run);
    void setStatus(Entry& entry, RunStatus::Phase phase);
    void changed();
    void save() const;

    DownloadRun::Settings settings;
    QString queueFile;
    std::vector<std::unique_ptr<Entry>> entries;
    QList<Ending> ending;
    QElapsedTimer clock;
    bool destroying = false;
};
