// The window's part in the queue of download runs: the downloads panel,
// the question before closing while runs go, and the offer to resume what
// the last session left.
#include "library/mainwindow.h"

#include "actions/gameactions.h"
#include "base/async.h"
#include "download/downloadspanel.h"
#include "library/gamepaths.h"
#include "library/gamesizes.h"
#include "library/gametilelist.h"
#include "library/ui_mainwindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDockWidget>
#include <QHash>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QToolButton>

namespace {

// What the last session left, found off the GUI thread: a library may
// list many thousands of games, each with a file to look for.
struct Leftovers
{
    QList<GameInfo> paused; // runs the player had paused, restored as they were
    QList<DownloadMode> pausedModes;
    QList<GameInfo> cutOff; // runs that were going or waiting, and cut-off games
    QList<DownloadMode> cutOffModes;
    QHash<QString, int> percentOnDisk; // by uuid: how much of each game is there
};

// How much of the game the files on disk (partial ones included) hold,
// 0..99: a run that did not end is never shown as done.
int PercentOnDisk(const GameInfo& game)
{
    if (game.downloadBytes <= 0 || !GamePaths::IsUsable(game))
        return 0;
    const qint64 held = GameSizes::FolderBytes(GamePaths::RootFolder(game)).bytes;
    return int(std::min<qint64>(99, held * 100 / game.downloadBytes));
}

Leftovers FindLeftovers(const QList<GameInfo>& games, const QList<GameActions::SavedRun>& saved)
{
    Leftovers found;
    QHash<QString, qsizetype> byUuid;
    for (qsizetype i = 0; i < games.size(); ++i)
        byUuid.insert(games.at(i).uuid, i);
    QSet<QString> listed;
    for (const GameActions::SavedRun& run : saved) {
        const auto it = byUuid.constFind(run.uuid);
        if (it == byUuid.constEnd())
            continue; // gone from the library
        listed.insert(run.uuid);
        (run.paused ? found.paused : found.cutOff).append(games.at(*it));
        (run.paused ? found.pausedModes : found.cutOffModes).append(run.mode);
    }
    for (const GameInfo& game : games) {
        if (listed.contains(game.uuid) || !GamePaths::IsUsable(game) ||
            !GamePaths::IsIncomplete(game))
            continue;
        found.cutOff.append(game);
        found.cutOffModes.append(DownloadMode::Download);
    }
    // A game being installed: the share of it already there. (An update
    // of an installed game replaces files in place; its disk says nothing
    // of how far it is.)
    for (const QList<GameInfo>* list : {&found.paused, &found.cutOff})
        for (const GameInfo& game : *list)
            if (!game.installed)
                found.percentOnDisk.insert(game.uuid, PercentOnDisk(game));
    return found;
}

} // namespace

void MainWindow::setUpDownloads()
{
    DownloadRun::Settings runSettings;
    if (settings)
        runSettings = DownloadRun::FromPortalSettings(*settings);
    else
        runSettings.serverKnown = false;
    actions = new GameActions(runSettings, this);
    actions->setQueueFile(
        QDir::current().absoluteFilePath(QString::fromLatin1(GameActions::kQueueFileName)));

    downloadsDock = new QDockWidget(tr("Downloads"), this);
    downloadsDock->setObjectName(QStringLiteral("downloadsDock"));
    panel = new DownloadsPanel(actions, downloadsDock);
    downloadsDock->setWidget(panel);
    addDockWidget(Qt::RightDockWidgetArea, downloadsDock);
    downloadsDock->hide();
    // The panel comes back from the window whenever the player wants it,
    // not only when a tile starts a run: a button beside the filter and
    // the key browsers use for their downloads.
    QAction* toggle = downloadsDock->toggleViewAction();
    toggle->setObjectName(QStringLiteral("actionDownloads"));
    toggle->setText(tr("Downloads"));
    toggle->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_J));
    toggle->setToolTip(tr("Show or hide the downloads (%1)")
                           .arg(toggle->shortcut().toString(QKeySequence::NativeText)));
    addAction(toggle);
    ui->toolButton_Downloads->setDefaultAction(toggle);

    // A run changes what is installed of its game alone: that game's tile
    // follows when it ends, and only it.
    connect(actions, &GameActions::runEnded, this,
            [this](const QString& uuid) { refreshGame(uuid); });
    connect(this, &MainWindow::gameListBuilt, this, &MainWindow::offerResumeOnce);
}

GameActions* MainWindow::gameActions()
{
    if (actions && settings)
        actions->setSettings(DownloadRun::FromPortalSettings(*settings));
    return actions;
}

void MainWindow::showDownloads(const QString& uuid)
{
    if (!downloadsDock)
        return;
    downloadsDock->show();
    downloadsDock->raise();
    if (!uuid.isEmpty())
        panel->select(uuid);
}

void MainWindow::quitOnceRunsEnd()
{
    if (!actions || !actions->hasPendingRuns()) {
        QCoreApplication::quit();
        return;
    }
    if (quitWhenIdle)
        return;
    quitWhenIdle = true;
    showLibraryStatus(tr("The game is running. K/E/L Vevide closes once the downloads are done."));
    connect(actions, &GameActions::queueChanged, this, [this] {
        if (quitWhenIdle && !actions->hasPendingRuns())
            QCoreApplication::quit();
    });
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Quitting once the runs ended asks nothing more.
    if (quitWhenIdle && actions && !actions->hasPendingRuns()) {
        QMainWindow::closeEvent(event);
        return;
    }
    if (actions && actions->hasPendingRuns()) {
        QMessageBox box(QMessageBox::Question, tr("Quit K/E/L Vevide"),
                        tr("Downloads are still running. Quit anyway? What arrived is kept, "
                           "and the next start offers to resume them."),
                        QMessageBox::Yes | QMessageBox::Cancel, this);
        box.button(QMessageBox::Yes)->setText(tr("Quit"));
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::Cancel);
        if (box.exec() != QMessageBox::Yes) {
            event->ignore();
            return;
        }
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::offerResumeOnce()
{
    // Offered on the library the fetch settled on: the stored copy listed
    // while the server is asked may not know the games the last session
    // queued (it gets its games from the fresh library).
    if (resumeOffered || !listsShown || building || pendingLists || libraryFetch->isRunning())
        return;
    resumeOffered = true;
    offerResume();
}

void MainWindow::offerResume()
{
    // An unattended run from the command line is about its own game only.
    if (!actions || (settings && !settings->strUuid.empty()))
        return;
    const QList<GameActions::SavedRun> saved = GameActions::ReadQueueFile(
        QDir::current().absoluteFilePath(QString::fromLatin1(GameActions::kQueueFileName)));
    const QList<GameInfo> games = installedList()->games() + availableList()->games();
    Async::Run(
        this, [games, saved] { return FindLeftovers(games, saved); },
        [this](const Leftovers& found) {
            percentOnDisk = found.percentOnDisk;
            for (qsizetype i = 0; i < found.paused.size(); ++i) {
                actions->enqueue(found.paused.at(i), found.pausedModes.at(i), true);
                actions->setProgressOnDisk(found.paused.at(i).uuid,
                                           percentOnDisk.value(found.paused.at(i).uuid));
            }
            if (!found.cutOff.isEmpty())
                askResume(found.cutOff, found.cutOffModes);
            else if (!found.paused.isEmpty())
                showDownloads();
        });
}

void MainWindow::askResume(const QList<GameInfo>& games, const QList<DownloadMode>& modes)
{
    QStringList titles;
    for (qsizetype i = 0; i < games.size() && i < 10; ++i)
        titles << QStringLiteral("  ") + games.at(i).title.left(200);
    if (games.size() > 10)
        titles << tr("  and %1 more").arg(games.size() - 10);
    // Not modal: the window stays usable while the question waits.
    auto* box = new QMessageBox(QMessageBox::Question, tr("Resume Downloads"),
                                tr("These downloads did not finish when K/E/L Vevide last "
                                   "closed:\n%1\nResume them now?")
                                    .arg(titles.join(QLatin1Char('\n'))),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName(QStringLiteral("resumeQuestion"));
    box->setTextFormat(Qt::PlainText);
    box->button(QMessageBox::Yes)->setText(tr("Resume"));
    box->button(QMessageBox::No)->setText(tr("Not Now"));
    box->setDefaultButton(QMessageBox::Yes);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, games, modes](int answer) {
        // Declined, they wait in the queue, paused, for the player.
        const bool now = answer == QMessageBox::Yes;
        for (qsizetype i = 0; i < games.size(); ++i) {
            actions->enqueue(games.at(i), modes.at(i), !now);
            actions->setProgressOnDisk(games.at(i).uuid, percentOnDisk.value(games.at(i).uuid));
        }
        showDownloads();
    });
    box->open();
}
