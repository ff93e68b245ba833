#pragma once

#include "base/portalsettings.h"
#include "library/gameinfo.h"
#include "library/libraryfetch.h"

#include <QList>
#include <QMainWindow>

#include <memory>

class GameTileList;
class QFileInfo;
class QThread;
class Ui_MainWindow;

// The launcher's one window: fetches the library, shows the installed and
// the downloadable games as tiles, and rebuilds the lists after an action.
// The lists are built on a worker thread (reading the library and a marker
// per game is slow for large libraries) and shown in one step when ready.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(PortalSettings* settings, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Starts the transfer of library.db; the lists are built when it ends.
    void refreshLibrary();

    // Starts a rebuild of both lists from library.db and returns at once;
    // gameListBuilt follows when the new lists are shown. The new lists
    // replace every tile, the one whose action asked for the rebuild
    // included, once no tile action is running.
    void populateGameList();

    // True from a rebuild request until its lists are shown and the
    // command-line step it leads to has run.
    bool isBuilding() const;

    GameTileList* installedList() const;
    GameTileList* availableList() const;

    // A tile's action runs nested event loops; between these calls the
    // window keeps every tile alive and holds back new lists.
    void beginTileAction();
    void endTileAction();

    const PortalSettings* portalSettings() const { return settings; }

    // The line above the lists; empty while the fresh library is shown.
    QString libraryStatus() const;

    // Gives the keyboard focus to the first game listed (installed ones
    // first); false when no game is listed.
    bool focusFirstGame();

    // Opens the settings dialog; once it saved, reads the settings file
    // again and fetches the library anew.
    void openSettings();

signals:
    // Both lists hold the games of a new build (emitted before the
    // command-line step may start an action).
    void gameListBuilt();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void libraryFetched(LibraryFetch::Outcome outcome, const QString& reason);
    void showLibraryStatus(const QString& text);
    void openGameLibrary();
    void openDatabase(const QFileInfo& file, const QString& connectionName);
    struct BuiltLists;
    void startBuild();
    void buildFinished(const std::shared_ptr<BuiltLists>& lists);
    void showBuiltLists();
    void updateGroups();
    void runCommandLineStep();
    // The order, geometry, keys and status row (mainwindow_view.cpp).
    void setupViewState();
    void updateSettingsLine();

    Ui_MainWindow* ui;
    LibraryFetch* libraryFetch;
    PortalSettings* settings;
    QThread* buildThread = nullptr;
    bool buildAgain = false;
    std::shared_ptr<BuiltLists> pendingLists;
    int tileActions = 0;
    bool listsShown = false;
    bool commandLineStepQueued = false;
    bool commandLineStepDone = false;
    QString focusedGame; // uuid of the game whose tile last had the focus
};

// The first MainWindow among object and its Qt ancestors, or null.
MainWindow* NearestMainWindow(QObject* object);

// Sets "K/E/L Vevide v1.0" on widget, followed by a blank and suffix when
// suffix is not null.
void setPortalWindowTitle(QWidget* widget, const char* suffix = nullptr);
