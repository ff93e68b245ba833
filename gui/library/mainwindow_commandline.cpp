// The command-line step that runs after a build of the game lists.
#include "library/mainwindow.h"

#include "actions/clientlauncher.h"
#include "base/console.h"
#include "tiles/gameentry.h"

#include <QCoreApplication>
#include <QThread>

// Runs the action that -uuid with -download, -patch or -repair asks for,
// then starts the client when -start was given. The action's own rebuild
// calls this again; the flag keeps that call (and every later build) from
// repeating the action.
void MainWindow::runCommandLineStep()
{
    if (commandLineStepDone || !settings || settings->strUuid.empty())
        return;
    commandLineStepDone = true;

    const QString uuid =
        QString::fromLocal8Bit(settings->strUuid.data(), qsizetype(settings->strUuid.size()));
    GameEntry* entry = nullptr;
    for (GameEntry* candidate : std::as_const(gameEntries)) {
        if (candidate->gameInfo().uuid.compare(uuid, Qt::CaseInsensitive) == 0) {
            entry = candidate;
            break;
        }
    }
    if (!entry) {
        PrintLine("Game not found: " + settings->strUuid);
        return;
    }

    const DownloadMode mode = settings->nDownloadMode;
    if (mode != DownloadMode::Download && mode != DownloadMode::Patch &&
        mode != DownloadMode::Repair)
        return;
    // The download's rebuild deletes the tile and refills gameEntries, so
    // what the client start needs is copied first.
    const GameInfo game = entry->gameInfo();
    const bool start = settings->bStart;
    QString summary;
    const bool succeeded = entry->RunDownload(mode, start, &summary);
    if (!succeeded && start) {
        // An unattended run must not start a client on a game it could not
        // complete; the caller learns it from the output and the status.
        PrintLine("Download failed: " + summary.toStdString());
        // Only a running event loop can end: an exit asked for outside one
        // would end the next one started instead.
        if (QThread::currentThread()->loopLevel() > 0)
            QCoreApplication::exit(1);
        return;
    }
    if (start)
        LaunchGameClient(game);
}
