// The window's part in the queue of download runs: the downloads panel,
// the question before closing while runs go, and the offer to resume what
// the last session left.
#include "library/mainwindow.h"

#include "actions/gameactions.h"
#include "actions/updatesize.h"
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
#include <QPointer>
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

    // Leaves out the games queued in this session since the queue file was
    // read: a run the player started before the library settled is in the
    // file (and writes the incomplete record) as a run of the last session
    // would be, and must not be offered back to them.
    void dropQueued(const GameActions& actions)
    {
        const auto drop = [&actions](QList<GameInfo>& games, QList<DownloadMode>& modes) {
            for (qsizetype i = games.size() - 1; i >= 0; --i) {
                if (actions.contains(games.at(i).uuid)) {
                    games.removeAt(i);
                    modes.removeAt(i);
                }
            }
        };
        drop(paused, pausedModes);
        drop(cutOff, cutOffModes);
    }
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
    actions->setHost(this);
    // Tiles only ask; the controller decides, on the game as listed.
    for (GameTileList* list : {installedList(), availableList()}) {
        list->setActions(actions);
        connect(list, &GameTileList::actionRequested, this,
                [this](const QString& uuid, GameAction action) {
                    GameInfo game;
                    if (listedGame(uuid, &game))
                        gameActions()->request(game, action);
                });
    }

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
    connect(actions, &GameActions::filesChanged, this,
            [this](const QString& uuid) { refreshGame(uuid); });
    connect(this, &MainWindow::gameListBuilt, this, &MainWindow::offerResumeOnce);
    connect(this, &MainWindow::gameListBuilt, this, &MainWindow::measureUpdates);
}

void MainWindow::measureUpdates()
{
    // An unattended run from the command line is about its own game only,
    // and asks the server for nothing else.
    if (!settings || !settings->strUuid.empty())
        return;
    const DownloadRun::Settings runSettings = DownloadRun::FromPortalSettings(*settings);
    for (const GameInfo& game : installedList()->games()) {
        if (!game.updateAvailable)
            continue;
        const QString key = game.uuid + u' ' + game.manifestPin;
        const auto known = updateSizes.constFind(key);
        if (known != updateSizes.cend()) {
            if (*known >= 0)
                installedList()->setUpdateBytes(game.uuid, *known);
            continue;
        }
        // Asked once per version: a rebuild of the lists asks no server.
        updateSizes.insert(key, -1);
        Async::Run(
            this, [game, runSettings] { return UpdateSize::Measure(game, runSettings); },
            [this, key, uuid = game.uuid](qint64 bytes) {
                updateSizes.insert(key, bytes);
                if (bytes >= 0)
                    installedList()->setUpdateBytes(uuid, bytes);
            });
    }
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

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (quitAnswered || !actions || !actions->hasPendingRuns()) {
        QMainWindow::closeEvent(event);
        return;
    }
    // Asked without waiting: the window stays open until the answer, which
    // closes it again.
    event->ignore();
    if (quitQuestion) {
        quitQuestion->raise();
        return;
    }
    quitQuestion = new QMessageBox(QMessageBox::Question, tr("Quit K/E/L Vevide"),
                                   tr("Downloads are still running. Quit anyway? What arrived is "
                                      "kept, and the next start offers to resume them."),
                                   QMessageBox::Yes | QMessageBox::Cancel, this);
    quitQuestion->button(QMessageBox::Yes)->setText(tr("Quit"));
    quitQuestion->setDefaultButton(QMessageBox::Yes);
    quitQuestion->setEscapeButton(QMessageBox::Cancel);
    quitQuestion->setAttribute(Qt::WA_DeleteOnClose);
    connect(quitQuestion, &QMessageBox::finished, this, [this](int answer) {
        if (answer != QMessageBox::Yes)
            return;
        quitAnswered = true;
        close();
    });
    quitQuestion->open();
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
    // The queue file may be large (it is bounded, and read in time linear
    // in its size): it is read off the GUI thread with the rest.
    const QString file =
        QDir::current().absoluteFilePath(QString::fromLatin1(GameActions::kQueueFileName));
    const QList<GameInfo> games = installedList()->games() + availableList()->games();
    Async::Run(
        this, [games, file] { return FindLeftovers(games, GameActions::ReadQueueFile(file)); },
        [this](Leftovers found) {
            found.dropQueued(*actions);
            percentOnDisk = found.percentOnDisk;
            actions->enqueueAll(found.paused, found.pausedModes, true);
            for (const GameInfo& game : found.paused)
                actions->setProgressOnDisk(game.uuid, percentOnDisk.value(game.uuid));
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
        actions->enqueueAll(games, modes, !now);
        for (const GameInfo& game : games)
            actions->setProgressOnDisk(game.uuid, percentOnDisk.value(game.uuid));
        showDownloads();
    });
    box->open();
}
