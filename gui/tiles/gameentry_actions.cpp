// What a tile's button and context menu do. Every action that may change
// what is installed ends by asking the main window to rebuild its lists;
// the rebuilt lists replace this tile, so it is always the very last step.
#include "tiles/gameentry.h"

#include "actions/clientlauncher.h"
#include "actions/gameactions.h"
#include "actions/removefolder.h"
#include "download/gamedownload.h"
#include "library/gamepaths.h"
#include "library/mainwindow.h"
#include "tiles/ui_gameentry.h"

#include <QDesktopServices>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QUrl>

namespace {

// A Yes/Cancel question with Cancel as the default, so Enter and Escape
// both decline. The text holds the title from the server: plain text.
bool confirm(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::Cancel,
                    parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Cancel);
    return box.exec() == QMessageBox::Yes;
}

// The Download and Repair questions: "Verify <word>", "<word> <title>?".
bool confirmAction(QWidget* parent, const QString& word, const GameInfo& game)
{
    return confirm(parent, QStringLiteral("Verify ") + word,
                   word + QLatin1Char(' ') + game.title + QLatin1Char('?'));
}

bool confirmUninstall(QWidget* parent, const GameInfo& game)
{
    return confirm(parent, QStringLiteral("Verify Uninstall"),
                   QStringLiteral("This will completely remove ") + game.title +
                       QStringLiteral(". Continue Uninstall?"));
}

// Asks the nearest main window above the tile to rebuild its lists. The
// new lists replace this tile once its action has returned.
void requestRebuild(QWidget* tile)
{
    if (MainWindow* window = NearestMainWindow(tile->parent()))
        window->populateGameList();
}

// Held while an action runs its nested event loops (questions, menus, the
// download dialog): the window keeps the tile alive until it is over.
class ActionScope
{
public:
    explicit ActionScope(QWidget* tile) : window(NearestMainWindow(tile->parent()))
    {
        if (window)
            window->beginTileAction();
    }
    ~ActionScope()
    {
        if (window)
            window->endTileAction();
    }
    ActionScope(const ActionScope&) = delete;
    ActionScope& operator=(const ActionScope&) = delete;

private:
    QPointer<MainWindow> window;
};

} // namespace

void GameEntry::HandleButton()
{
    const ActionScope scope(this);
    // A game with a run in the queue: the button resumes a stopped run and
    // otherwise shows the queue.
    MainWindow* window = NearestMainWindow(parent());
    if (GameActions* actions = window ? window->gameActions() : nullptr;
        actions && actions->contains(info.uuid)) {
        const RunStatus::Phase phase = actions->status(info.uuid).phase;
        if (phase == RunStatus::Phase::Paused || phase == RunStatus::Phase::Failed)
            actions->resume(info.uuid);
        window->showDownloads(info.uuid);
        return;
    }
    if (info.installed) {
        LaunchClient();
        return;
    }
    actionDownload_triggered();
}

void GameEntry::ShowContextMenu(QPoint pos)
{
    showMenuAt(ui->pushButton->mapToGlobal(pos));
}

void GameEntry::showMenuAt(const QPoint& globalPos)
{
    const ActionScope scope(this);
    // No parent: the chosen item may rebuild the lists and delete this tile
    // while the menu is still running, so the menu must not belong to it.
    QMenu menu;
    if (info.installed) {
        menu.addAction(QStringLiteral("Launch"), this, &GameEntry::actionLaunch_triggered);
        menu.addAction(QStringLiteral("Show in Explorer"), this,
                       &GameEntry::actionExplore_triggered);
        menu.addAction(QStringLiteral("Repair"), this, &GameEntry::actionRepair_triggered);
        menu.addAction(QStringLiteral("Uninstall"), this, &GameEntry::actionUninstall_triggered);
    } else {
        menu.addAction(QStringLiteral("Download"), this, &GameEntry::actionDownload_triggered);
    }
    menu.exec(globalPos);
}

void GameEntry::actionLaunch_triggered()
{
    LaunchClient();
}

void GameEntry::actionExplore_triggered()
{
    // The game lies in the working directory, where launch, repair and
    // uninstall look for it too.
    const QString folder = QDir::current().absoluteFilePath(GamePaths::GameFolder(info));
    QDesktopServices::openUrl(QUrl::fromLocalFile(QDir::toNativeSeparators(folder)));
}

void GameEntry::actionRepair_triggered()
{
    const ActionScope scope(this);
    if (!confirmAction(this, QStringLiteral("Repair"), info))
        return;
    queueRun(DownloadMode::Repair);
}

void GameEntry::actionUninstall_triggered()
{
    const ActionScope scope(this);
    if (!confirmUninstall(this, info))
        return;
    // A game moved elsewhere and linked back goes at the link's target too.
    RemoveGameRoot(info);
    requestRebuild(this);
}

void GameEntry::actionDownload_triggered()
{
    const ActionScope scope(this);
    if (!confirmAction(this, QStringLiteral("Download"), info))
        return;
    queueRun(DownloadMode::Download);
}

void GameEntry::queueRun(DownloadMode mode)
{
    // The run belongs to the window's queue, which outlives this tile: the
    // window stays usable, and the lists are rebuilt when the run ends.
    MainWindow* window = NearestMainWindow(parent());
    GameActions* actions = window ? window->gameActions() : nullptr;
    if (!actions) {
        RunDownload(mode, false);
        return;
    }
    actions->enqueue(info, mode);
    window->showDownloads(info.uuid);
}

bool GameEntry::RunDownload(DownloadMode mode, bool closeWhenFinished, QString* summary)
{
    const ActionScope scope(this);
    // Every repair, from the menu or unattended from the command line,
    // starts from clean scripts: the run then fetches them all again. The
    // removal follows the player's links to the game folder, as the run's
    // writes do, and enters no other link.
    if (mode == DownloadMode::Repair)
        RemoveFolder(GamePaths::ScriptsFolder(info));
    // The dialog is the tile's child and dies with it in the rebuild.
    auto* dialog = new GameDownload(&info, mode, closeWhenFinished, this);
    dialog->setModal(true);
    dialog->exec();
    const bool succeeded = dialog->succeeded();
    if (summary)
        *summary = dialog->summaryText();
    requestRebuild(this);
    return succeeded;
}

void GameEntry::LaunchClient()
{
    LaunchGameClient(info);
}
