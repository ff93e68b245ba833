// Library refresh and list builder of MainWindow.
#include "library/mainwindow.h"

#include "base/async.h"
#include "base/programlog.h"
#include "base/sqlitehandle.h"
#include "library/gamelibrary.h"
#include "library/gametilelist.h"
#include "library/librarystore.h"
#include "library/mirrors.h"
#include "library/requestrules.h"
#include "library/signature.h"
#include "library/ui_mainwindow.h"

#include <QDateTime>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>

#include <utility>

LibraryFetch::Setup MainWindow::librarySetup(QStringList* rejected) const
{
    LibraryFetch::Setup setup;
    setup.servers = Mirrors::FromSettings(*settings, rejected);
    setup.keyConfigured = settings->KeyConfigured();
    setup.publicKey = Signature::ParsePublicKey(QString::fromLocal8Bit(settings->strPublicKey));
    if (silenceMs > 0)
        setup.silenceMs = silenceMs;
    return setup;
}

bool MainWindow::storedLibraryUsable() const
{
    const LibraryFetch::Setup setup = librarySetup();
    return LibraryStore::Usable(setup.libraryPath, setup.keyRecordPath, setup.keyConfigured,
                                setup.publicKey);
}

void MainWindow::setLibrarySilence(int ms)
{
    silenceMs = ms;
}

void MainWindow::refreshLibrary()
{
    RequestRules::ClearExtraCertificates();
    if (!settings->strCaFile.empty()) {
        QString error;
        if (!RequestRules::TrustCaFile(QString::fromLocal8Bit(settings->strCaFile), &error))
            WriteLog(("ca_file not used: " + error).toLocal8Bit().toStdString());
    }
    QStringList rejected;
    const LibraryFetch::Setup setup = librarySetup(&rejected);
    for (const QString& entry : std::as_const(rejected))
        WriteLog(("mirror not used: " + entry + " is no http:// or https:// address")
                     .toLocal8Bit()
                     .toStdString());
    if (setup.keyConfigured && setup.publicKey.isEmpty())
        WriteLog("public_key is not the base64 text of an Ed25519 public key: no library from "
                 "the server can be verified");
    // The window is the context of the connection: once it is gone no slot
    // runs, whatever the fetch still emits.
    connect(libraryFetch, &LibraryFetch::finished, this, &MainWindow::libraryFetched,
            Qt::UniqueConnection);
    libraryFetch->start(setup);
    // The stored copy is listed at once, while the server is asked: a
    // server that is slow or never answers must not leave an empty window.
    // It counts only when it is trusted as the settings stand.
    listedEarly = storedLibraryUsable();
    if (listedEarly)
        populateGameList();
}

QString MainWindow::libraryStatus() const
{
    return ui->label_LibraryStatus->text();
}

void MainWindow::showLibraryStatus(const QString& text)
{
    ui->label_LibraryStatus->setText(text);
    ui->label_LibraryStatus->setVisible(!text.isEmpty());
}

void MainWindow::libraryFetched(LibraryFetch::Outcome outcome, const QString& reason)
{
    const QFileInfo saved(QString::fromLatin1(LibraryStore::LibraryFile));
    const bool haveCopy = saved.isFile() && saved.size() > 0 && storedLibraryUsable();
    QString status;
    if (outcome == LibraryFetch::Outcome::Stored || outcome == LibraryFetch::Outcome::Current) {
        status.clear();
    } else if (outcome == LibraryFetch::Outcome::Unverified && haveCopy) {
        status = QStringLiteral("The game library from the server could not be verified; showing "
                                "the last verified copy.");
    } else if (outcome == LibraryFetch::Outcome::NotFetched && haveCopy &&
               libraryFetch->serverUnreachable()) {
        status = QStringLiteral("Offline: showing the library from %1.")
                     .arg(QLocale().toString(saved.lastModified(), QLocale::ShortFormat));
    } else {
        QUrl server =
            RequestRules::MakeUrl(QString::fromLocal8Bit(settings->strWebUrl), settings->nWebPort);
        QString name = server.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery |
                                              QUrl::RemoveFragment | QUrl::StripTrailingSlash);
        if (server.host().isEmpty())
            name = QString::fromLocal8Bit(settings->strWebUrl);
        status =
            QStringLiteral("The game library could not be fetched from %1: %2.").arg(name, reason);
    }
    showLibraryStatus(status);
    // The lists from the stored copy stay unless a new library arrived;
    // without them (no trusted copy at start) they are built now, empty
    // lists with their hints included.
    if (outcome == LibraryFetch::Outcome::Stored || outcome == LibraryFetch::Outcome::NotSaved ||
        !listedEarly) {
        openGameLibrary();
        populateGameList();
        return;
    }
    queueCommandLineStep();
    offerResumeOnce();
}
void MainWindow::openGameLibrary()
{
    openDatabase(QFileInfo(QString::fromLatin1(LibraryStore::LibraryFile)),
                 QString::fromLatin1(GameLibrary::LibraryConnection));
}

void MainWindow::openDatabase(const QFileInfo& file, const QString& connectionName)
{
    // Every reader opens the library read-only through a handle of its own;
    // this only tells the player when the stored copy cannot be opened at
    // all. No library yet (a first start without the server) is no error,
    // and nothing here creates one.
    if (!file.exists())
        return;
    bool opened = false;
    {
        const SqliteHandle library(file.absoluteFilePath(), connectionName);
        opened = library.isOpen();
        if (!opened)
            library.report(QStringLiteral("Failed to open database"));
    }
    if (!opened) {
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
    // Each list's title order, sorted on the worker.
    QList<int> installedOrder;
    QList<int> availableOrder;
};

void MainWindow::populateGameList()
{
    // One build at a time. A request meanwhile builds again once it is
    // done, since what it should see may have changed after the build
    // looked.
    if (building) {
        buildAgain = true;
        return;
    }
    startBuild();
}

void MainWindow::startBuild()
{
    auto lists = std::make_shared<BuiltLists>();
    // The lists on screen, for the worker to share what did not change
    // with (copies of a list share its records).
    lists->installed = ui->list_Installed->games();
    lists->available = ui->list_Available->games();
    // A stored copy that does not count under the configured key lists
    // nothing: no game of it may be installed or started.
    const bool usable = storedLibraryUsable();
    building = true;
    Async::Run(
        this,
        [lists, usable] {
            // The worker opens library.db and every marker through handles
            // of its own, so no connection crosses threads.
            const QList<GameInfo> previous =
                std::exchange(lists->installed, {}) + std::exchange(lists->available, {});
            if (!usable)
                return;
            const QList<GameInfo> games = GameLibrary::BuildGameList(previous);
            for (const GameInfo& game : games)
                (game.installed ? lists->installed : lists->available).append(game);
            lists->installedOrder = GameTileList::TitleOrder(lists->installed);
            lists->availableOrder = GameTileList::TitleOrder(lists->available);
        },
        [this, lists] { buildFinished(lists); });
}

void MainWindow::buildFinished(const std::shared_ptr<BuiltLists>& lists)
{
    building = false;
    if (buildAgain) {
        buildAgain = false;
        startBuild();
        return;
    }
    pendingLists = lists;
    showBuiltLists();
}

// Puts the lists of the last build on screen. No tile's action waits on
// the stack for an answer, so every tile may go.
void MainWindow::showBuiltLists()
{
    if (!pendingLists)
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
    ui->list_Installed->setGames(std::move(lists->installed), std::move(lists->installedOrder));
    ui->list_Available->setGames(std::move(lists->available), std::move(lists->availableOrder));
    ui->list_Installed->setHintsEnabled(true);
    ui->list_Available->setHintsEnabled(true);
    updateGroups();
    queueCommandLineStep();
    emit gameListBuilt();
}

void MainWindow::queueCommandLineStep()
{
    // The step acts on the library the fetch settled on: not on the
    // stored copy listed while the server was still being asked, nor on
    // lists still being built.
    if (libraryFetch->isRunning() || building || pendingLists || !listsShown)
        return;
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
}

bool MainWindow::isBuilding() const
{
    return building || pendingLists || commandLineStepQueued || unattendedRunning ||
           refreshing > 0 || libraryFetch->isRunning();
}

void MainWindow::refreshGame(const QString& uuid)
{
    // A build under way may have read the game's marker before it changed.
    if (building || pendingLists) {
        populateGameList();
        return;
    }
    GameInfo game;
    bool found = false;
    for (const GameTileList* list : {ui->list_Installed, ui->list_Available}) {
        for (const GameInfo& listed : list->games()) {
            if (listed.uuid == uuid) {
                game = listed;
                found = true;
                break;
            }
        }
        if (found)
            break;
    }
    if (!found)
        return;
    ++refreshing;
    Async::Run(
        this, [game] { return GameLibrary::IsInstalled(game); },
        [this, uuid](bool installed) {
            --refreshing;
            placeGame(uuid, installed);
        });
}

void MainWindow::placeGame(const QString& uuid, bool installed)
{
    GameTileList* to = installed ? ui->list_Installed : ui->list_Available;
    GameTileList* from = installed ? ui->list_Available : ui->list_Installed;
    const int row = from->rowOf(uuid);
    const bool hadFocus = row >= 0 && from->focusedRow() == row;
    GameInfo game;
    if (from->takeGame(uuid, &game)) {
        game.installed = installed;
        to->insertGame(game);
        if (hadFocus)
            to->focusRow(to->rowOf(uuid));
    }
    emit gameUpdated(uuid);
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
