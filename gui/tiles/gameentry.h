#pragma once

#include "actions/runstatus.h"
#include "base/portalsettings.h"
#include "library/gameinfo.h"

#include <QImage>
#include <QPoint>
#include <QWidget>

class QLabel;
class Ui_GameEntry;

// The tile of one game: its icon on a flat button and its title beside it.
// A click anywhere on it (or Enter when it has the keyboard focus) launches
// an installed game or offers to download another; its context menu, on a
// right click anywhere or the menu key, holds the other actions.
class GameEntry : public QWidget
{
    Q_OBJECT

public:
    GameEntry(const GameInfo& info, const QString& verb, QWidget* parent);
    ~GameEntry() override;

    const GameInfo& gameInfo() const { return info; }

    // True when the game's icon could not be shown and a drawn stand-in
    // takes its place.
    bool hasPlaceholderIcon() const { return placeholderIcon; }

    // Opens the download dialog in mode without asking, then asks the main
    // window to rebuild its lists, which destroys this tile. A repair first
    // removes the game's scripts folder. Returns true when every file is in
    // place; summary, when given, receives what the run did in one sentence.
    bool RunDownload(DownloadMode mode, bool closeWhenFinished, QString* summary = nullptr);

    // Starts the game client and quits the launcher when that succeeded.
    void LaunchClient();

    // Shows the state and progress of the game's run in the queue.
    void showRunStatus(const RunStatus& status);

private slots:
    void actionDownload_triggered();
    void actionExplore_triggered();
    void actionLaunch_triggered();
    void actionRepair_triggered();
    void actionUninstall_triggered();
    void HandleButton();
    void ShowContextMenu(QPoint pos);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void showMenuAt(const QPoint& globalPos);
    // Hands a download, patch or repair to the window's queue of runs (the
    // modal dialog when the tile is in no window) and shows the queue.
    void queueRun(DownloadMode mode);
    // Shows what the window's queue reports of this game, from now on.
    void followRuns();

    Ui_GameEntry* ui;
    GameInfo info;
    QLabel* runLine = nullptr;
    bool placeholderIcon = false;
    bool leftPressed = false;
    bool menuKeyShown = false;
};

// Decodes icon bytes from the server for a tile: scaled down to fit size
// while it is read, and refused (a null image) when the picture is broken
// or larger than any icon needs to be, so a small file that unpacks into
// a huge picture never reaches memory.
QImage DecodeTileIcon(const QByteArray& bytes, const QSize& size);
