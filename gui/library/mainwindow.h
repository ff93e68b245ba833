#pragma once

#include "base/portalsettings.h"
#include "library/gameinfo.h"
#include "library/libraryfetch.h"

#include <QList>
#include <QMainWindow>

class GameEntry;
class QFileInfo;
class QLayout;
class QVBoxLayout;
class Ui_MainWindow;

// The launcher's one window: fetches the library, shows the installed and
// the downloadable games as tiles, and rebuilds the lists after an action.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(PortalSettings* settings, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Starts the transfer of library.db; the lists are built when it ends.
    void refreshLibrary();

    // Rebuilds both tile lists from library.db. Destroys every tile, the one
    // whose action asked for the rebuild included.
    void populateGameList();

    const PortalSettings* portalSettings() const { return settings; }

    // The line above the lists; empty while the fresh library is shown.
    QString libraryStatus() const;

private:
    void libraryFetched(LibraryFetch::Outcome outcome, const QString& reason);
    void showLibraryStatus(const QString& text);
    void openGameLibrary();
    void openDatabase(const QFileInfo& file, const QString& connectionName);
    void addGameEntry(GameInfo& info, const QString& verb, QVBoxLayout* layout);
    void clearLayout(QLayout* layout);
    void runCommandLineStep();

    Ui_MainWindow* ui;
    LibraryFetch* libraryFetch;
    QList<GameEntry*> gameEntries;
    PortalSettings* settings;
    bool commandLineStepDone = false;
};

// The first MainWindow among object and its Qt ancestors, or null.
MainWindow* NearestMainWindow(QObject* object);

// Sets "K/E/L Vevide v1.0" on widget, followed by a blank and suffix when
// suffix is not null.
void setPortalWindowTitle(QWidget* widget, const char* suffix = nullptr);
