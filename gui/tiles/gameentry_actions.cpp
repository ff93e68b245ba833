// What a tile's button and context menu do. Every action that may change
// what is installed ends by asking the main window to rebuild its lists;
// the rebuilt lists replace this tile, so it is always the very last step.
#include "tiles/gameentry.h"

#include "actions/clientlauncher.h"
#include "actions/gameactions.h"
#include "actions/removefolder.h"
#include "base/async.h"
#include "base/programlog.h"
#include "download/gamedownload.h"
#include "library/gamepaths.h"
#include "library/gamesizes.h"
#include "library/mainwindow.h"
#include "tiles/ui_gameentry.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStorageInfo>
#include <QUrl>

#include <algorithm>

namespace {

enum class Default
{
    Cancel, // the Download, Repair and Uninstall questions keep Cancel as their default
    Action,
};

// A question with a button named for what it does (verb) in place of Yes,
// which Enter presses unless the question keeps Cancel as its default;
// Escape always declines. The text holds the title from the server: plain
// text. details, when not empty, is a further line (sizes, free space).
bool confirm(QWidget* parent, const QString& title, const QString& text, const QString& verb,
             const QString& details = QString(), Default byDefault = Default::Cancel)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::Cancel,
                    parent);
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Yes)->setText(verb);
    box.setDefaultButton(byDefault == Default::Cancel ? QMessageBox::Cancel : QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::Cancel);
    if (!details.isEmpty())
        box.setInformativeText(details.toHtmlEscaped());
    return box.exec() == QMessageBox::Yes;
}

// The Download and Repair questions: "Verify <word>", "<word> <title>?".
bool confirmAction(QWidget* parent, const QString& word, const GameInfo& game,
                   const QString& details = QString())
{
    return confirm(parent, QStringLiteral("Verify ") + word,
                   word + QLatin1Char(' ') + game.title + QLatin1Char('?'), word, details);
}

bool confirmUninstall(QWidget* parent, const GameInfo& game, const QString& details)
{
    return confirm(parent, QStringLiteral("Verify Uninstall"),
                   QStringLiteral("This will completely remove ") + game.title +
                       QStringLiteral(". Continue Uninstall?"),
                   QStringLiteral("Uninstall"), details);
}

// Waits in a nested event loop (the window keeps painting) for the bytes
// below folder, counted on the global pool.
GameSizes::OnDisk folderBytesWaiting(QObject* context, const QString& folder)
{
    GameSizes::OnDisk result;
    QEventLoop loop;
    Async::Run(
        context, [folder] { return GameSizes::FolderBytes(folder); },
        [&result, &loop](const GameSizes::OnDisk& bytes) {
            result = bytes;
            loop.quit();
        });
    loop.exec();
    return result;
}

// The folder a game's files go to: its uuid folder when it exists (the
// player may have linked it to another disk), the working folder before.
QString targetFolder(const GameInfo& game)
{
    const QFileInfo root(GamePaths::RootFolder(game));
    return root.exists() ? root.canonicalFilePath() : QDir::current().absolutePath();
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
    switch (look.action) {
    case TileAction::Play:
        LaunchClient();
        return;
    case TileAction::Update:
        queueRun(DownloadMode::Patch);
        return;
    case TileAction::Install:
    case TileAction::Resume:
    case TileAction::Retry:
        actionDownload_triggered();
        return;
    case TileAction::None:
        return;
    }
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
        // The word of the tile's button.
        menu.addAction(QStringLiteral("Play"), this, &GameEntry::actionLaunch_triggered);
        if (info.updateAvailable)
            menu.addAction(QStringLiteral("Update"), this,
                           [this] { queueRun(DownloadMode::Patch); });
        menu.addAction(OpenFolderText(), this, &GameEntry::actionExplore_triggered);
        menu.addAction(QStringLiteral("Repair"), this, &GameEntry::actionRepair_triggered);
        // The one action that destroys the player's files stands apart.
        menu.addSeparator();
        menu.addAction(QStringLiteral("Uninstall"), this, &GameEntry::actionUninstall_triggered);
    } else {
        menu.addAction(QStringLiteral("Download"), this, &GameEntry::actionDownload_triggered);
        // A download cut off leaves its files behind: they can go without
        // downloading the rest (not while a run of the game is queued).
        MainWindow* window = NearestMainWindow(parent());
        GameActions* actions = window ? window->gameActions() : nullptr;
        if (incomplete && GamePaths::IsUsable(info) && !(actions && actions->contains(info.uuid))) {
            menu.addSeparator();
            menu.addAction(QStringLiteral("Remove files"), this, [this] {
                const ActionScope inner(this);
                const GameSizes::OnDisk held =
                    folderBytesWaiting(this, GamePaths::RootFolder(info));
                if (!confirm(this, QStringLiteral("Remove Files"),
                             QStringLiteral("Remove the files of ") + info.title +
                                 QStringLiteral(" fetched so far?"),
                             QStringLiteral("Remove"),
                             QStringLiteral("This frees %1.").arg(SizeText(held.bytes))))
                    return;
                RemoveGameRoot(info);
                showRunStatus(RunStatus());
            });
        }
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
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(QDir::toNativeSeparators(folder))))
        return;
    // Nothing took the folder (no file manager on this desktop): say where
    // it is, so the player can go there by other means.
    const ActionScope scope(this);
    QMessageBox box(QMessageBox::Information, OpenFolderText(),
                    QStringLiteral("No file manager opened the folder of ") + info.title +
                        QStringLiteral(". The game lies in:\n") + QDir::toNativeSeparators(folder),
                    QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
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
    // How much the uninstall frees, counted off the GUI thread: a game
    // folder may hold many thousands of files.
    const GameSizes::OnDisk held = folderBytesWaiting(this, GamePaths::RootFolder(info));
    const QString frees = (held.complete ? QStringLiteral("This frees %1.")
                                         : QStringLiteral("This frees more than %1."))
                              .arg(SizeText(held.bytes));
    if (!confirmUninstall(this, info, frees))
        return;
    // A game moved elsewhere and linked back goes at the link's target too.
    RemoveGameRoot(info);
    // Only this game changed: its tile moves once this action is over.
    if (MainWindow* window = NearestMainWindow(parent()))
        window->refreshGame(info.uuid);
}

void GameEntry::actionDownload_triggered()
{
    const ActionScope scope(this);
    if (!confirmDownload())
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

bool GameEntry::confirmDownload()
{
    const QString folder = targetFolder(info);
    const QStorageInfo storage(folder);
    const qint64 free = storage.isValid() ? storage.bytesAvailable() : -1;
    // What is already there (an interrupted run, a game being completed)
    // need not come again.
    qint64 need = info.downloadBytes;
    if (need > 0 && QFileInfo::exists(GamePaths::RootFolder(info)))
        need =
            std::max<qint64>(0, need - folderBytesWaiting(this, GamePaths::RootFolder(info)).bytes);
    qint64 missing = 0;
    if (!GameSizes::Fits(need, free, &missing)) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Not enough space"),
                        info.title + QStringLiteral(" needs %1, and %2 are free in %3: %4 more are "
                                                    "needed.")
                                         .arg(SizeText(need), SizeText(free),
                                              QDir::toNativeSeparators(folder), SizeText(missing)),
                        QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return false;
    }
    QStringList details;
    if (info.downloadBytes >= 0)
        details << QStringLiteral("Download size: %1").arg(SizeText(info.downloadBytes));
    if (free >= 0)
        details << QStringLiteral("Free in %1: %2")
                       .arg(QDir::toNativeSeparators(folder), SizeText(free));
    return confirmAction(this, QStringLiteral("Download"), info, details.join(QLatin1Char('\n')));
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
    const ActionScope scope(this);
    const QString program = QDir::current().absoluteFilePath(GamePaths::ClientProgram(info));
    if (!QFileInfo(program).isFile()) {
        WriteLog(("Client program missing: " + program).toLocal8Bit().toStdString());
        if (confirm(this, QStringLiteral("Client missing"),
                    QStringLiteral("The client program of ") + info.title +
                        QStringLiteral(" is missing:\n") + QDir::toNativeSeparators(program) +
                        QStringLiteral("\nRepair the game to fetch it again?"),
                    QStringLiteral("Repair"), QString(), Default::Action))
            RunDownload(DownloadMode::Repair, false);
        return;
    }
    if (incomplete &&
        !confirm(this, QStringLiteral("Update Incomplete"),
                 QStringLiteral("The last update of ") + info.title +
                     QStringLiteral(" did not finish, so some of its files may be old or missing. "
                                    "Play it anyway?"),
                 QStringLiteral("Play"),
                 QStringLiteral("Repair from the menu fetches what is missing."), Default::Action))
        return;
    // The files on disk are not the version the library publishes now.
    if (info.updateAvailable && !incomplete &&
        !confirm(this, QStringLiteral("Update Available"),
                 QStringLiteral("A new version of ") + info.title +
                     QStringLiteral(" is available. Play the installed version?"),
                 QStringLiteral("Play"),
                 QStringLiteral("Update from the tile fetches the new one."), Default::Action))
        return;
    if (StartGameClient(info)) {
        // The launcher ends now, or once the downloads still going are done.
        if (MainWindow* window = NearestMainWindow(parent()))
            window->quitOnceRunsEnd();
        else
            QCoreApplication::quit();
        return;
    }
    WriteLog(("Client program could not be started: " + program).toLocal8Bit().toStdString());
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Play"),
                    QStringLiteral("The client program of ") + info.title +
                        QStringLiteral(" could not be started:\n") +
                        QDir::toNativeSeparators(program),
                    QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString OpenFolderText()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("Show in Explorer");
#else
    return QStringLiteral("Open Folder");
#endif
}
