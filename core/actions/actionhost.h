#pragma once

#include "base/portalsettings.h"
#include "library/gameinfo.h"

#include <QString>
#include <QtGlobal>

#include <functional>

// What a player can ask of a game, from its tile's button or menu.
enum class GameAction
{
    Main, // the tile's button: resume or show its run, launch, or download
    Download,
    Repair,
    Uninstall,
    Launch,
    OpenFolder,
    RemoveFiles, // what runs fetched of a game that is not installed
};

// A question the controller of the game actions asks before it acts. It
// holds the facts; the window puts them into words.
struct ActionQuestion
{
    enum class Kind
    {
        Download,            // downloadBytes, aheadBytes, freeBytes and folder when known
        Repair,              //
        Uninstall,           // heldBytes (heldComplete: all of them were counted)
        LaunchUnfinished,    // the last run of the game was cut off
        RepairMissingClient, // path: the client program that is not there
        CancelRunFirst,      // the game's run stands in the way of blocked
        CancelRun,           // heldBytes fetched so far: keep them (yes), remove them (the
                             // alternative), or go on with the run (declined)
        RemoveFiles,         // heldBytes fetched by runs of a game not installed
        PlayOutdated,        // an update is available (downloadBytes when known): update
                             // (yes), play what is installed (the alternative), or neither
    };
    Kind kind = Kind::Download;
    GameInfo game;
    GameAction blocked = GameAction::Main;
    DownloadMode mode = DownloadMode::Download; // CancelRun: the run's
    qint64 downloadBytes = -1;
    qint64 aheadBytes = 0; // what the runs queued before it still need
    qint64 freeBytes = -1;
    qint64 heldBytes = 0;
    bool heldComplete = true;
    QString folder; // native form
    QString path;   // native form
};

// Something the player is told after asking for an action that cannot be
// done as asked.
struct ActionNotice
{
    enum class Kind
    {
        NoSpace,          // neededBytes, aheadBytes, freeBytes, missingBytes, folder
        NoFileManager,    // folder: where the game lies
        ClientNotStarted, // path: the program that would not start
        InUse,            // another launcher is changing the game's files
    };
    Kind kind = Kind::NoSpace;
    GameInfo game;
    qint64 neededBytes = -1;
    qint64 aheadBytes = 0;
    qint64 freeBytes = -1;
    qint64 missingBytes = 0;
    QString folder; // native form
    QString path;   // native form
};

// How the player answered a question.
enum class ActionAnswer
{
    Declined,    // the question's Cancel (or Escape, or the window closed it)
    Accepted,    // its action
    Alternative, // its other action, for the questions that have one
};

// The window's side of the game actions: the one way the controller talks
// to the player. Nothing here waits: a question returns at once and its
// answer comes later, from the window's own event loop, so no action runs
// a nested loop and no tile needs to outlive one.
class ActionHost
{
public:
    virtual ~ActionHost() = default;

    // Asks question and tells the player's answer. An answer may never
    // come (the window closed first).
    virtual void ask(const ActionQuestion& question, std::function<void(ActionAnswer)> answer) = 0;
    virtual void tell(const ActionNotice& notice) = 0;
    // Shows the queue of runs with the game's run selected.
    virtual void showRuns(const QString& uuid) = 0;
    // Hands folder to the file manager; false when nothing took it.
    virtual bool openFolder(const QString& folder) = 0;
    // Shows an unattended run of game in its dialog (which runs it) and
    // calls ended(succeeded, summary) once the dialog has closed.
    virtual void runDialog(const GameInfo& game, DownloadMode mode, bool closeWhenFinished,
                           std::function<void(bool, const QString&)> ended) = 0;
};
