#pragma once

#include "actions/actionhost.h"
#include "actions/runmeter.h"
#include "actions/runstatus.h"
#include "base/portalsettings.h"
#include "download/downloadrun.h"
#include "library/gameinfo.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <functional>

#include <memory>
#include <vector>

class GameLock;
class RunLines;

// The controller of every game action: download, patch, repair, uninstall,
// launch and open folder. Tiles only ask (request()); the controller asks
// the player through the window (ActionHost), applies the guards and acts,
// so every path to a game's folder passes here. It outlives the tiles and
// every rebuild of the lists, which only show what it reports.
//
// Download, patch and repair runs wait in a queue, keyed by the game's
// uuid, and go one game at a time in queue order (the run's own
// connections are already parallel); a paused or failed run keeps its
// place until resumed or cancelled. The queue is kept in a file (when one
// is set), so a session that ends with runs still waiting can offer them at
// the next start.
//
// One launcher at a time per game: a run, an uninstall and a repair hold
// the game's GameLock while they touch its folder. A run whose game another
// launcher holds waits in the queue (Phase::InUse) and starts once the lock
// is free, while the runs of other games go ahead of it.
//
// Guards: a game with a run in the queue is neither uninstalled nor
// launched; the player is offered to cancel the run first. Work on a
// game's folder (uninstall, the scripts' clean-up before a repair) runs on
// the pool, never on the GUI thread.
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
    // What a queue file holds, in queue order; unreadable lines and every
    // line after the first of a uuid are left out. Time linear in the file's
    // size; a file over kQueueFileLimit is not read. Either is said in the
    // program log. Slow on a large file: never on the GUI thread.
    static QList<SavedRun> ReadQueueFile(const QString& path);
    static constexpr const char* kQueueFileName = "kel_queue.txt";
    static constexpr qint64 kQueueFileLimit = qint64(1) << 20;

    // The window that asks the player and shows what happened. Without one,
    // every action that would ask is declined.
    void setHost(ActionHost* host);

    // The player asked for action on game (from its tile). Returns at once;
    // the questions, the guards and the work follow from the event loop.
    void request(const GameInfo& game, GameAction action);

    // How an unattended run from the command line ended.
    enum class Unattended
    {
        Succeeded,
        Failed, // summary says why
        InUse,  // another launcher holds the game: nothing was done
    };
    // The command line's run of game: the same lock and the same
    // preparation as a queued run, then the window shows it in its dialog
    // (ActionHost::runDialog).
    // unattendedEnded follows. Without closeWhenFinished a game held by
    // another launcher waits in the queue instead (and unattendedEnded does
    // not follow).
    void runUnattended(const GameInfo& game, DownloadMode mode, bool closeWhenFinished);

    // Before a run touches the game's folder: the uuid folder exists, and a
    // repair that is not a resumed one starts from clean scripts (the run
    // then fetches them all again; the removal follows the player's links
    // to the game folder, as the run's writes do, and enters no other).
    static void PrepareFolder(const GameInfo& game, bool clearScripts);

    // Puts a run of game at the end of the queue (paused: held until
    // resumed). False when the game already has one, or mode is None.
    bool enqueue(const GameInfo& game, DownloadMode mode, bool paused = false);
    // How far a run that has not started in this session already is, from
    // what an earlier session left on disk (0..100 of the game): a paused
    // or waiting run shows it until it starts.
    void setProgressOnDisk(const QString& uuid, int percent);
    // The same for many games at once (the resume offer), in their order;
    // the queue file is written once.
    void enqueueAll(const QList<GameInfo>& games, const QList<DownloadMode>& modes, bool paused);
    // Stops a run, keeping the bytes that arrived; it keeps its place.
    void pause(const QString& uuid);
    // A paused or failed run waits for its turn again.
    void resume(const QString& uuid);
    // Stops a run and takes it out of the queue; what arrived is kept for
    // a later run of the game.
    void cancel(const QString& uuid);
    // The player's Cancel: asks first whether to keep what the run fetched
    // for later or to remove it (ActionQuestion::Kind::CancelRun), then
    // cancels as answered; declined, the run goes on.
    void requestCancel(const QString& uuid);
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
    // A run is going or waits for its turn, or the queue holds through an
    // outage (paused and failed runs do not count).
    bool hasPendingRuns() const;

    // When every server is unreachable the queue holds instead of failing
    // its runs: the run tries again after first ms, then after twice as
    // long each time the servers stay away, at most longest ms apart.
    void setOutageBackoff(int firstMs, int longestMs);
    static constexpr int kOutageFirstMs = 5000;
    static constexpr int kOutageLongestMs = 60000;

signals:
    void statusChanged(const QString& uuid, const RunStatus& status);
    // Runs were added, removed or moved, or changed between waiting,
    // running, paused and failed.
    void queueChanged();
    void detailAdded(const QString& uuid, int row);
    void detailChanged(const QString& uuid, int row);
    // A run ended or was stopped, and files of the game may have changed.
    void runEnded(const QString& uuid, bool succeeded);
    // The game's files changed outside a run (an uninstall ended).
    void filesChanged(const QString& uuid);
    void unattendedEnded(const QString& uuid, GameActions::Unattended outcome,
                         const QString& summary);

private:
    enum class State
    {
        Waiting,
        Running,
        Paused,
        Failed,
        Held // every server was unreachable: tries again when outageRetry fires
    };
    struct Entry;
    // A stopped run still ending; nothing starts before it is gone, and
    // its game stays locked until then.
    struct Ending
    {
        GameInfo game;
        DownloadRun* run;
        std::shared_ptr<GameLock> lock;
    };

    Entry* find(const QString& uuid) const;
    qsizetype indexOf(const QString& uuid) const;
    void move(const QString& uuid, qsizetype to);
    void pump();
    bool add(const GameInfo& game, DownloadMode mode, bool paused);
    void start(Entry& entry, std::shared_ptr<GameLock> lock);
    void startRun(const QString& uuid, int attempt);
    void stop(Entry& entry);
    void finished(const QString& uuid);
    void ended(DownloadRun* run);
    void setStatus(Entry& entry, RunStatus::Phase phase);
    // The queue holds through an outage: entry tries again after the
    // back-off, and no other run starts meanwhile.
    void holdThroughOutage(Entry& entry);
    bool holding() const;
    void endHoldIfNone();
    void retryAfterOutage();
    void tellOutage();
    // The disk has no room for the run about to start: it fails, saying
    // how much more is needed, and the next run may go.
    void failForSpace(Entry& entry, qint64 missing);
    void changed();
    void save() const;

    // The player's requests (gameactions_requests.cpp).
    void ask(const ActionQuestion& question, std::function<void()> yes,
             std::function<void()> alternative = {});
    void tell(const ActionNotice& notice);
    void showRuns(const QString& uuid);
    // Offers to cancel the game's run, then goes on with next once the run
    // has stopped; false when the game has no run in the queue.
    bool guardRun(const GameInfo& game, GameAction blocked, std::function<void()> next);
    void afterRunStops(const QString& uuid, std::function<void()> next);
    void download(const GameInfo& game);
    // The runs that will go before one queued now, each with what it still
    // has to fetch when its meter knows (-1: count it from the disk).
    QList<QPair<GameInfo, qint64>> runsAhead() const;
    void repair(const GameInfo& game);
    void uninstall(const GameInfo& game);
    void launch(const GameInfo& game);
    void openFolder(const GameInfo& game);
    void removeFiles(const GameInfo& game);
    // Removes what runs of game fetched (KeptFiles), its lock held, once
    // no run of it is going; then the game's tile follows.
    void removeKept(const GameInfo& game);
    // Runs removal on the pool with game's lock held, the game marked as
    // being removed until it is done; a game another launcher holds is
    // left as it is, with a notice.
    void removeHeld(const GameInfo& game, std::function<void()> removal);
    void startClient(const GameInfo& game, const QString& program);

    DownloadRun::Settings settings;
    QString queueFile;
    std::vector<std::unique_ptr<Entry>> entries;
    QSet<QString> queued; // the uuids of entries
    QList<Ending> ending;
    QElapsedTimer clock;
    QTimer lockRetry;    // while a waiting run's game is held elsewhere
    QTimer outageRetry;  // while the queue holds through an outage
    QTimer outageTick;   // counts down the seconds shown meanwhile
    qint64 outageAt = 0; // clock time of the next try
    int outageFirstMs = kOutageFirstMs;
    int outageLongestMs = kOutageLongestMs;
    int outageDelayMs = 0; // the last back-off; 0 while the servers answer
    ActionHost* host = nullptr;
    QSet<QString> uninstalling;
    QHash<QString, QList<std::function<void()>>> onStopped;
    bool destroying = false;
};

Q_DECLARE_METATYPE(GameActions::Unattended)
