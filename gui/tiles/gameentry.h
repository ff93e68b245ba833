#pragma once

#include "base/portalsettings.h"
#include "library/gameinfo.h"

#include <QPoint>
#include <QWidget>

class Ui_GameEntry;

// The tile of one game: its icon on a flat button and its title beside it.
// The button launches an installed game or offers to download another; its
// context menu holds the other actions.
class GameEntry : public QWidget
{
    Q_OBJECT

public:
    GameEntry(const GameInfo& info, const QString& verb, QWidget* parent);
    ~GameEntry() override;

    const GameInfo& gameInfo() const { return info; }

    // Opens the download dialog in mode without asking, then asks the main
    // window to rebuild its lists, which destroys this tile. A repair first
    // removes the game's scripts folder. Returns true when every file is in
    // place; summary, when given, receives what the run did in one sentence.
    bool RunDownload(DownloadMode mode, bool closeWhenFinished, QString* summary = nullptr);

    // Starts the game client and quits the launcher when that succeeded.
    void LaunchClient();

private slots:
    void actionDownload_triggered();
    void actionExplore_triggered();
    void actionLaunch_triggered();
    void actionRepair_triggered();
    void actionUninstall_triggered();
    void HandleButton();
    void ShowContextMenu(QPoint pos);

private:
    Ui_GameEntry* ui;
    GameInfo info;
};
