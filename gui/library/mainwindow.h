#pragma once

#include "actions/actionhost.h"
#include "base/portalsettings.h"
#include "library/gameinfo.h"
#include "library/libraryfetch.h"

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

#include <memory>

class DownloadsPanel;
class GameActions;
class GameTileList;
class QDockWidget;
class QFileInfo;
class Ui_MainWindow;

// The launcher's one window: fetches the library, shows the installed and
// the downloadable games as tiles, and rebuilds the lists after an action.
// The lists are built on a worker thread (reading the library and a marker
// per game is slow for large libraries) and shown in one step when ready.
// It is the game actions' host: it puts the controller's questions and
// notices into words and shows them without waiting for them.
class MainWindow : public QMainWindow, public ActionHost
{
    Q_OBJECT

public:
    explicit MainWindow(PortalSettings* settings, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Starts the transfer of library.db and lists the stored copy at once
    // when it counts (trusted under the configured key); the lists are
    // built again only when a new library arrives (or when none was listed).
    void refreshLibrary();

    // How long the fetch waits on a silent server (tests shorten it).
    void setLibrarySilence(int ms);

    // Starts a rebuild of both lists from library.db and returns at once;
    // gameListBuilt follows when the new lists are shown. The new lists
    // replace every tile.
    void populateGameList();

    // The files of one game changed (a run ended, an uninstall): its
    // installed test runs again off the GUI thread and only its tile moves
    // between the groups when the answer changed, every other tile staying
    // as it is. gameUpdated follows. A build already under way is run
    // again instead, as it may have looked before the change.
    void refreshGame(const QString& uuid);

    // True from a rebuild request until its lists are shown and the
    // command-line step it leads to has run (its run included), while the
    // library fetch runs (its outcome may change the lists), and while a
    // game is refreshed.
    bool isBuilding() const;

    GameTileList* installedList() const;
    GameTileList* availableList() const;

    const PortalSettings* portalSettings() const { return settings; }

    // The line above the lists; empty while the fresh library is shown.
    QString libraryStatus() const;

    // The controller of the game actions and its queue of download, patch
    // and repair runs, with the window's current server settings for the
    // runs it starts.
    GameActions* gameActions();
    // Shows the downloads panel, with the game's run selected.
    void showDownloads(const QString& uuid = QString());
    DownloadsPanel* downloadsPanel() const { return panel; }
    // Gives the keyboard focus to the first game listed (installed ones
    // first); false when no game is listed.
    bool focusFirstGame();

    // Opens the settings dialog; once it saved, reads the settings file
    // again and fetches the library anew.
    void openSettings();

    // ActionHost (mainwindow_questions.cpp): questions and notices are
    // shown without waiting, window-modal.
    void ask(const ActionQuestion& question, std::function<void(ActionAnswer)> answer) override;
    void tell(const ActionNotice& notice) override;
    void showRuns(const QString& uuid) override;
    bool openFolder(const QString& folder) override;
    void runDialog(const GameInfo& game, DownloadMode mode, bool closeWhenFinished,
                   std::function<void(bool, const QString&)> ended) override;

signals:
    // Both lists hold the games of a new build (emitted before the
    // command-line step may start an action).
    void gameListBuilt();
    // The game's tile is in the group its installed test answered.
    void gameUpdated(const QString& uuid);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Asks first while runs are going or waiting.
    void closeEvent(QCloseEvent* event) override;

private:
    void libraryFetched(LibraryFetch::Outcome outcome, const QString& reason);
    void showLibraryStatus(const QString& text);
    void openGameLibrary();
    void openDatabase(const QFileInfo& file, const QString& connectionName);
    struct BuiltLists;
    void startBuild();
    void buildFinished(const std::shared_ptr<BuiltLists>& lists);
    void showBuiltLists();
    void queueCommandLineStep();
    LibraryFetch::Setup librarySetup(QStringList* rejected = nullptr) const;
    bool storedLibraryUsable() const;
    void updateGroups();
    void placeGame(const QString& uuid, bool installed);
    void runCommandLineStep();
    // The game of a tile's request, from the lists; false when gone.
    bool listedGame(const QString& uuid, GameInfo* game) const;
    void setUpDownloads();
    void offerResume();
    // Offers once, when the lists show the library the fetch settled on.
    void offerResumeOnce();
    void askResume(const QList<GameInfo>& games, const QList<DownloadMode>& modes);
    // Tells the tiles of the games with an update how much it fetches.
    void measureUpdates();
    // The order, geometry, keys and status row (mainwindow_view.cpp).
    void setupViewState();
    void updateSettingsLine();
    // A first start: no settings file, so the address is the built-in
    // default, which names no server the player chose.
    bool noServerSetUp() const;

    Ui_MainWindow* ui;
    LibraryFetch* libraryFetch;
    PortalSettings* settings;
    bool building = false;
    bool buildAgain = false;
    bool listedEarly = false;
    int refreshing = 0; // games whose installed test runs
    int silenceMs = 0;
    std::shared_ptr<BuiltLists> pendingLists;
    std::unique_ptr<GameInfo> unattendedGame; // what the command-line step's dialog shows
    bool unattendedRunning = false;
    bool listsShown = false;
    bool commandLineStepQueued = false;
    bool commandLineStepDone = false;
    GameActions* actions = nullptr;
    QDockWidget* downloadsDock = nullptr;
    DownloadsPanel* panel = nullptr;
    bool resumeOffered = false;
    QHash<QString, int> percentOnDisk; // of the runs the last session left, by uuid
    // What each update fetches, by "<uuid> <pin>", once measured (-1: it
    // could not be told); those being measured are listed too.
    QHash<QString, qint64> updateSizes;
    QPointer<QMessageBox> quitQuestion;
    bool quitAnswered = false; // the player chose to quit while runs went
    QString focusedGame;       // uuid of the game whose tile last had the focus
};

// Sets "K/E/L Vevide v1.0" on widget, followed by a blank and suffix when
// suffix is not null.
void setPortalWindowTitle(QWidget* widget, const char* suffix = nullptr);
