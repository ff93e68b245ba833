// The command-line step that runs after a build of the game lists.
#include "library/mainwindow.h"

#include "actions/clientlauncher.h"
#include "base/console.h"
#include "library/gametilelist.h"
#include "library/ui_mainwindow.h"
#include "tiles/gameentry.h"

#include <QLineEdit>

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
    if (!found) {
        PrintLine("Game not found: " + settings->strUuid);
        return;
    }

    const DownloadMode mode = settings->nDownloadMode;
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
    entry->RunDownload(mode, start);
    if (start)
        LaunchGameClient(game);
}
