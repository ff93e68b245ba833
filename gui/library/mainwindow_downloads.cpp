// The window's part in the queue of download runs: the downloads panel,
// the question before closing while runs go, and the offer to resume what
// the last session left.
#include "library/mainwindow.h"

#include "actions/gameactions.h"
#include "base/async.h"
#include "download/downloadspanel.h"
#include "library/gamepaths.h"
#include "library/gametilelist.h"

#include <QCloseEvent>
#include <QDir>
#include <QDockWidget>
#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSet>

namespace {

// What the last session left, found off the GUI thread: a library may
// list many thousands of games, each with a file to look for.
struct Leftovers
{
    QList<GameInfo> paused; // runs the player had paused, restored as they were
    QList<DownloadMode> pausedModes;
    QList<GameInfo> cutOff; // runs that were going or waiting, and cut-off games
    QList<DownloadMode> cutOffModes;
};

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

    // A run changes what is installed of its game alone: that game's tile
    // follows when it ends, and only it.
    connect(actions, &GameActions::runEnded, this,
            [this](const QString& uuid) { refreshGame(uuid); });
    connect(actions, &GameActions::filesChanged, this,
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
    quitQuestion->setDefaultButton(QMessageBox::Cancel);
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
        [this](const Leftovers& found) {
            actions->enqueueAll(found.paused, found.pausedModes, true);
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
        showDownloads();
    });
    box->open();
}
