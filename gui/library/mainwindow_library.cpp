// Library refresh and list builder of MainWindow.
#include "library/mainwindow.h"

#include "base/programlog.h"
#include "library/gamelibrary.h"
#include "library/gametilelist.h"
#include "library/librarystore.h"
#include "library/requestrules.h"
#include "library/ui_mainwindow.h"

#include <QFileInfo>
#include <QGroupBox>
#include <QMessageBox>
#include <QSqlDatabase>
#include <QThread>

#include <atomic>

void MainWindow::refreshLibrary()
{
    const QUrl url =
        RequestRules::MakeUrl(QString::fromLocal8Bit(settings->strWebUrl),
                              QString::fromLatin1(LibraryStore::LibraryFile), settings->nWebPort);
    reply = RequestRules::Get(networkManager, url);
    // The window is the context of every connection: once it is gone no
    // slot runs, whatever the reply still emits.
    connect(reply, &QNetworkReply::readyRead, this, &MainWindow::slotReadyRead);
    connect(reply, &QNetworkReply::errorOccurred, this, &MainWindow::slotError);
    connect(reply, &QNetworkReply::finished, this, &MainWindow::slotFinished);
}

void MainWindow::slotReadyRead()
{
    if (reply)
        replyBuffer->append(reply->readAll());
}

void MainWindow::slotError(QNetworkReply::NetworkError eError)
{
    const QString line = QStringLiteral("Network Error: %1").arg(static_cast<int>(eError));
    WriteLog(line.toLocal8Bit().toStdString());
}

void MainWindow::slotFinished()
{
    if (!reply)
        return;
    replyBuffer->append(reply->readAll());
    // Only a whole published library may replace the copy on disk; after an
    // error or a redirect answer the lists come from the last good copy.
    LibraryStore::StoreLibrary(*replyBuffer, RequestRules::Succeeded(reply));
    reply->deleteLater();
    reply = nullptr;
    replyBuffer->clear();
    openGameLibrary();
    populateGameList();
}

void MainWindow::openGameLibrary()
{
    openDatabase(QFileInfo(QString::fromLatin1(LibraryStore::LibraryFile)),
                 QString::fromLatin1(GameLibrary::LibraryConnection));
}

void MainWindow::openDatabase(const QFileInfo& file, const QString& connectionName)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    db.setDatabaseName(file.absoluteFilePath());
    if (!db.open()) {
        QMessageBox::critical(this, tr("Error"),
                              QStringLiteral("Failed to open database ") + file.fileName(),
                              QMessageBox::Ok);
    }
}

// The two lists of one build, split on the worker.
struct MainWindow::BuiltLists
{
    QList<GameInfo> installed;
    QList<GameInfo> available;
};

void MainWindow::populateGameList()
{
    // One build at a time: the installed test opens the markers under one
    // connection name. A request meanwhile builds again once it is done,
    // since what it should see may have changed after the build looked.
    if (buildThread) {
        buildAgain = true;
        return;
    }
    startBuild();
}

void MainWindow::startBuild()
{
    static std::atomic<int> builds{0};
    const QString source = QString::fromLatin1(GameLibrary::LibraryConnection);
    const QString connection = source + QStringLiteral(" build %1").arg(++builds);
    auto lists = std::make_shared<BuiltLists>();
    buildThread = QThread::create([source, connection, lists] {
        // A connection belongs to the thread that made it: the worker reads
        // the library through a copy of the window's connection.
        {
            const QSqlDatabase copy = QSqlDatabase::cloneDatabase(source, connection);
            Q_UNUSED(copy);
        }
        {
            const QList<GameInfo> games = GameLibrary::BuildGameList(connection);
            for (const GameInfo& game : games)
                (game.installed ? lists->installed : lists->available).append(game);
        }
        {
            QSqlDatabase copy = QSqlDatabase::database(connection, false);
            if (copy.isOpen())
                copy.close();
        }
        QSqlDatabase::removeDatabase(connection);
    });
    buildThread->setObjectName(QStringLiteral("game list build"));
    connect(buildThread, &QThread::finished, this, [this, lists] { buildFinished(lists); });
    buildThread->start(QThread::LowPriority);
}

void MainWindow::buildFinished(const std::shared_ptr<BuiltLists>& lists)
{
    buildThread->wait();
    delete buildThread;
    buildThread = nullptr;
    if (buildAgain) {
        buildAgain = false;
        startBuild();
        return;
    }
    pendingLists = lists;
    showBuiltLists();
}

// Puts the lists of the last build on screen, unless a tile's action is
// still running: that tile must live until its action returns.
void MainWindow::showBuiltLists()
{
    if (!pendingLists || tileActions > 0)
        return;
    const std::shared_ptr<BuiltLists> lists = std::move(pendingLists);
    pendingLists.reset();
    const bool anyGame = !lists->installed.isEmpty() || !lists->available.isEmpty();
    ui->list_Installed->setHints(
        QStringLiteral("No game is installed yet. The games you download are listed here."),
        QStringLiteral("No installed game has \"%1\" in its title."));
    ui->list_Available->setHints(anyGame ? QStringLiteral("Every game of the library is installed.")
                                         : QStringLiteral("The game library lists no games."),
                                 QStringLiteral("No game to download has \"%1\" in its title."));
    listsShown = true;
    ui->list_Installed->setGames(std::move(lists->installed));
    ui->list_Available->setGames(std::move(lists->available));
    ui->list_Installed->setHintsEnabled(true);
    ui->list_Available->setHintsEnabled(true);
    updateGroups();

    // The step runs from the event loop, not from inside this build: the
    // download it starts asks for another build when its dialog closes.
    if (!commandLineStepDone && !commandLineStepQueued && settings && !settings->strUuid.empty()) {
        commandLineStepQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                commandLineStepQueued = false;
                runCommandLineStep();
            },
            Qt::QueuedConnection);
    }
    emit gameListBuilt();
}

bool MainWindow::isBuilding() const
{
    return buildThread || pendingLists || commandLineStepQueued;
}

void MainWindow::beginTileAction()
{
    if (tileActions++ == 0) {
        ui->list_Installed->holdTiles(true);
        ui->list_Available->holdTiles(true);
    }
}

void MainWindow::endTileAction()
{
    if (--tileActions > 0)
        return;
    // From the event loop: the action's tile is still on the stack here.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (tileActions > 0)
                return;
            ui->list_Installed->holdTiles(false);
            ui->list_Available->holdTiles(false);
            showBuiltLists();
        },
        Qt::QueuedConnection);
}

// Each group's title tells how many games it lists, once there are lists.
void MainWindow::updateGroups()
{
    if (!listsShown)
        return;
    ui->groupBox->setTitle(tr("Installed") +
                           QStringLiteral(" (%1)").arg(ui->list_Installed->count()));
    ui->groupBox_2->setTitle(tr("Download") +
                             QStringLiteral(" (%1)").arg(ui->list_Available->count()));
}
