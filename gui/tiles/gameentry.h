#pragma once

#include "actions/actionhost.h"
#include "actions/runstatus.h"
#include "base/portalsettings.h"
#include "library/gameinfo.h"
#include "tiles/tilewords.h"

#include <QImage>
#include <QPoint>
#include <QWidget>

class GameActions;
class Ui_GameEntry;

// The tile of one game: its icon on a flat button, its title beside it and
// under the title its state in words ("Installed · 1.2 GiB", "Paused at
// 31%") with its main action as a labelled button (Play, Install, Resume,
// Retry). A click anywhere on it (or Enter when it has the keyboard focus)
// asks for that action; its context menu, on a right click anywhere or the
// menu key, holds the other actions. The tile only asks (actionRequested):
// what happens is the controller's (GameActions).
class GameEntry : public QWidget
{
    Q_OBJECT

public:
    GameEntry(const GameInfo& info, const QString& verb, QWidget* parent);
    ~GameEntry() override;

    const GameInfo& gameInfo() const { return info; }

    // The height of every tile under font: 68 pixels, or what the title's
    // line and the state's line with its button need when a larger font
    // (the desktop's own setting) makes them taller.
    static int HeightFor(const QFont& font);
    // The least width: 310 pixels, or room for a state line of some 36
    // characters beside the icon under a larger font.
    static int MinimumWidthFor(const QFont& font);
    // The title's font: 14 points, larger under a larger font.
    static QFont TitleFont(const QFont& font);

    // True when the game's icon could not be shown and a drawn stand-in
    // takes its place.
    bool hasPlaceholderIcon() const { return placeholderIcon; }

    // Shows what the controller reports of this game's run, from now on.
    void follow(GameActions* actions);

    // Shows the state of a run of this game's actions (queued, verifying,
    // its progress, paused, failed); Phase::None shows the installed state.
    void showRunStatus(const RunStatus& status);
    const RunStatus& runStatus() const { return run; }

    // What an update of the game fetches, once known (-1: not known).
    void setUpdateBytes(qint64 bytes);

    // What the tile says under its title, and the action its button and a
    // click run.
    QString stateText() const;
    TileAction mainAction() const { return look.action; }
    // A run of the game was cut off and left it unfinished (read from disk
    // when the tile is made).
    bool isIncomplete() const { return incomplete; }

signals:
    // The player asked for action on the game: the button (Main) or a menu
    // item.
    void actionRequested(const QString& uuid, GameAction action);

private slots:
    void HandleButton();
    void ShowContextMenu(QPoint pos);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void showMenuAt(const QPoint& globalPos);
    void applyLook();
    void applyColors();
    void applyHeight();

    Ui_GameEntry* ui;
    GameInfo info;
    bool placeholderIcon = false;
    bool leftPressed = false;
    bool menuKeyShown = false;
    bool incomplete = false;
    RunStatus run;
    TileLook look;
};

// The menu item that opens the game's folder in the file manager: "Show in
// Explorer" on Windows, "Open Folder" elsewhere.
QString OpenFolderText();

// Decodes icon bytes from the server for a tile: scaled down to fit size
// while it is read, and refused (a null image) when the picture is broken
// or larger than any icon needs to be, so a small file that unpacks into
// a huge picture never reaches memory.
QImage DecodeTileIcon(const QByteArray& bytes, const QSize& size);
