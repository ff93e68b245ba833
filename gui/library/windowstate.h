#pragma once

#include <QObject>
#include <QRect>
#include <QString>

class QComboBox;
class QMainWindow;
class GameTileList;

// Remembers the window between starts: its size and position and the
// order of the lists, in a small state file in the working folder
// (kel_window.ini), apart from the player's settings. Restores them when
// made; saves the order when it changes and the geometry when the window
// is hidden or closed after the player moved or resized it.
class WindowState : public QObject
{
    Q_OBJECT

public:
    static QString FilePath(); // kel_window.ini in the working folder

    // remember: false for a run the command line drives, which leaves no
    // window state behind.
    WindowState(QMainWindow* window, QComboBox* order, const QList<GameTileList*>& lists,
                bool remember = true);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyOrder(int index);
    void saveGeometry();

    QMainWindow* window;
    QList<GameTileList*> lists;
    bool remember;
    bool shown = false;
    QRect shownAt; // where the window first showed, restored or by default
};
