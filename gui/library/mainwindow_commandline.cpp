// The command-line step that runs after a build of the game lists.
#include "library/mainwindow.h"

#include "actions/clientlauncher.h"
#include "actions/gameactions.h"
#include "base/commandline.h"
#include "base/console.h"
#include "library/gametilelist.h"
#include "library/ui_mainwindow.h"

#include <QCoreApplication>
#include <QThread>

namespace {

// Ends the program with status: the event loop when one runs, otherwise
// the program before it enters one. An exit queued for later would end
// whichever loop came next (a dialog's) instead.
void ExitWith(int status)
{
    if (QThread::currentThread()->loopLevel() > 0)
        QCoreApplication::exit(status);
    else
        RequestExitStatus(status);
}

} // namespace

// Runs the action that -uuid with -download, -patch or -repair asks for,
// then starts the client when -start was given. It runs once, after the
// first lists are shown; the build its own download asks for, and every
// later one, leave it alone.
void MainWindow::runCommandLineStep()
{
    if (commandLineStepDone || !settings || settings->strUuid.empty())
        return;
    commandLineStepDone = true;

    const QString uuid =
        QString::fromLocal8Bit(settings->strUuid.data(), qsizetype(settings->strUuid.size()));
    // The first match in uuid order over both lists, as one list would
    // give it.
    const GameInfo* found = nullptr;
    for (GameTileList* list : {ui->list_Installed, ui->list_Available}) {
        for (const GameInfo& game : list->games()) {
            if (game.uuid.compare(uuid, Qt::CaseInsensitive) != 0)
                continue;
            if (!found || game.uuid < found->uuid)
                found = &game;
            break;
        }
    }
    const DownloadMode mode = settings->nDownloadMode;
    if (!found) {
        PrintLine("Game not found: " + settings->strUuid);
        // Nobody waits at the window of an unattended run (-start closes
        // its dialog by itself): it ends, and its status says the game was
        // not there.
        if (settings->bStart)
            ExitWith(1);
        return;
    }

    if (mode != DownloadMode::Download && mode != DownloadMode::Patch &&
        mode != DownloadMode::Repair)
        return;
    // The run goes through the controller, as every action on a game does:
    // the game's lock, a repair's clean scripts, then the dialog.
    const GameInfo game = *found;
    const bool start = settings->bStart;
    GameActions* controller = gameActions();
    auto* once = new QObject(this);
    unattendedRunning = true;
    connect(controller, &GameActions::unattendedEnded, once,
            [this, once, game, start](const QString& ended, GameActions::Unattended outcome,
                                      const QString& summary) {
                if (ended != game.uuid)
                    return;
                once->deleteLater();
                unattendedRunning = false;
                // The run may have changed what is installed.
                if (outcome != GameActions::Unattended::InUse)
                    populateGameList();
                if (outcome == GameActions::Unattended::InUse) {
                    // Another launcher is changing the game: this one ends
                    // at once, touching nothing, and says why.
                    PrintLine("Game in use: " + game.uuid.toStdString() + " (" +
                              game.title.toStdString() +
                              ") is in use by another K/E/L Vevide window");
                    ExitWith(1);
                    return;
                }
                if (outcome != GameActions::Unattended::Succeeded && start) {
                    // An unattended run must not start a client on a game it
                    // could not complete; the caller learns it from the
                    // output (the summary and each file left out with its
                    // reason) and the status.
                    PrintLine("Download failed: " + summary.toStdString());
                    ExitWith(1);
                    return;
                }
                if (start)
                    LaunchGameClient(game);
            });
    controller->runUnattended(game, mode, start);
    // Without -start a game held elsewhere waits in the queue instead.
    if (!controller->contains(game.uuid))
        return;
    unattendedRunning = false;
    once->deleteLater();
}
