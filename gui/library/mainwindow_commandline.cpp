// The command-line step that runs after a build of the game lists.
#include "library/mainwindow.h"

#include "actions/clientlauncher.h"
#include "base/commandline.h"
#include "base/console.h"
#include "library/gametilelist.h"
#include "library/ui_mainwindow.h"
#include "tiles/gameentry.h"

#include <QCoreApplication>
#include <QLineEdit>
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
    GameTileList* foundIn = nullptr;
    for (GameTileList* list : {ui->list_Installed, ui->list_Available}) {
        for (const GameInfo& game : list->games()) {
            if (game.uuid.compare(uuid, Qt::CaseInsensitive) != 0)
                continue;
            if (!found || game.uuid < found->uuid) {
                found = &game;
                foundIn = list;
            }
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
    // What the client start needs is copied before the download asks for
    // new lists.
    const GameInfo game = *found;
    // The game's tile is the one that runs the download; a filter typed
    // before the lists arrived must not hide it.
    if (foundIn->rowOf(game.uuid) < 0)
        ui->lineEdit_Filter->clear();
    GameEntry* entry = foundIn->tileAt(foundIn->rowOf(game.uuid));
    if (!entry)
        return;
    const bool start = settings->bStart;
    QString summary;
    const bool succeeded = entry->RunDownload(mode, start, &summary);
    if (!succeeded && start) {
        // An unattended run must not start a client on a game it could not
        // complete; the caller learns it from the output (the summary and
        // each file left out with its reason) and the status.
        PrintLine("Download failed: " + summary.toStdString());
        ExitWith(1);
        return;
    }
    if (start)
        LaunchGameClient(game);
}
