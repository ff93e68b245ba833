#pragma once

#include "actions/actionhost.h"
#include "library/gameinfo.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>
#include <QPointer>

class GameActions;
class GameEntry;
class QFrame;
class QLabel;

// One group of the main window: a scrolling list of game tiles that holds
// every game of the group as a record, but makes tiles only for the rows
// in view. A library of any size thus costs a screenful of widgets; the
// records stay cheap. The tiles flow into as many columns as the width
// allows, each followed by a thin line, and a filter on the title narrows
// the list as the user types. A list never takes more height than its
// tiles (or its hint, when empty) need, so the other group gets the rest. Titles are listed in
// alphabetical order (or in the library's order), and the keyboard walks the tiles: arrows, Home,
// End, Page Up and Page Down.
class GameTileList : public QAbstractScrollArea
{
    Q_OBJECT

public:
    // verb is the word of the tiles' main action ("Launch", "Download").
    explicit GameTileList(const QString& verb, QWidget* parent = nullptr);
    ~GameTileList() override;

    enum class Order
    {
        Title,   // by title: letter case and accents ignored, numbers by value
        Library, // as the library lists them
    };
    void setOrder(Order order);
    Order order() const { return sortOrder; }

    // Replaces every game of the list; the old tiles go unless kept. A
    // tile that had the keyboard focus passes it to the new tile of its
    // game; the list stays scrolled where it was. titleOrder, when it holds
    // TitleOrder(games), spares the sort (the list builder sorts on its
    // worker thread: ten thousand titles take the GUI thread too long).
    void setGames(QList<GameInfo> games, QList<int> titleOrder = {});
    const QList<GameInfo>& games() const { return allGames; }
    // The indexes of games in the order Order::Title lists them.
    static QList<int> TitleOrder(const QList<GameInfo>& games);

    // One game leaves or joins the list (a run installed it, an uninstall
    // removed it): every other tile stays as it is, as do the filter, the
    // scroll position and the focus. takeGame returns false when no game
    // of the list has the uuid. insertGame puts the game where the order
    // lists it (among the library's order by uuid).
    bool takeGame(const QString& uuid, GameInfo* taken = nullptr);
    void insertGame(const GameInfo& game);
    // What an update of the game fetches became known: its tile says so.
    void setUpdateBytes(const QString& uuid, qint64 bytes);

    // Shows only the games whose title holds text, letter case ignored.
    void setFilter(const QString& text);

    // Texts shown in place of the tiles when nothing is listed: one when
    // the group holds no game at all, one when the filter hides them all.
    void setHints(const QString& empty, const QString& noMatch);
    // Hints stay hidden until the first games arrive, so an empty window
    // before the library is read says nothing it does not know.
    void setHintsEnabled(bool enabled);

    int count() const { return int(shown.size()); }
    // Every game of the group, the ones the filter hides included.
    int total() const { return int(allGames.size()); }
    const GameInfo& gameAt(int row) const { return allGames.at(shown.at(row)); }
    QStringList uuids() const;
    // Row of the game with exactly this uuid among the listed ones, or -1.
    int rowOf(const QString& uuid) const;

    // Scrolls row into view and returns its tile.
    GameEntry* tileAt(int row);
    // Gives the keyboard focus to the tile of row; false when there is none.
    bool focusRow(int row);
    // The row whose tile has the keyboard focus, or -1.
    int focusedRow() const;
    // The tiles that exist, in row order, each with the line below it.
    QList<GameEntry*> tiles() const;
    QFrame* lineBelow(const GameEntry* tile) const;

    // The controller whose reports the tiles show (set before the first
    // games arrive).
    void setActions(GameActions* actions);

signals:
    void countChanged(int count);
    // A tile asked for action on its game.
    void actionRequested(const QString& uuid, GameAction action);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    // Gives the focus to the next (or previous) stop of Tab outside the list.
    void leaveFocus(bool forward);
    struct Slot
    {
        QPointer<GameEntry> tile;
        QFrame* line = nullptr;
    };

    void refilter();
    // The rows shown again after the games changed, scrolled as before
    // or back to the top.
    void reshow(bool toTop = false);
    // Whether the game at index a is listed before the one at index b.
    bool listedBefore(int a, int b) const;
    void relayout();
    void placeTiles();
    void dropSlot(Slot& slot);
    int columnCount() const;
    int tileWidth() const;
    QRect cellRect(int row) const;
    void updateHint();
    void sortGames(QList<int> titleOrder = {});
    bool matchesFilter(int index) const;
    void limitHeight();
    int rowsPerPage() const;
    int rowPitch() const;

    QString verb;
    QList<GameInfo> allGames;
    QList<int> sorted; // indexes into allGames in the order shown
    Order sortOrder = Order::Title;
    QList<int> shown;
    QString filter;
    QHash<int, Slot> cells; // by index into allGames
    QLabel* hint;
    QString emptyHint;
    QString noMatchHint;
    bool hintsEnabled = false;
    int tileHeight = 0;   // of every tile, from the font
    int tileMinWidth = 0; // the least width of a tile, from the font
    QString lastFocused;  // uuid of the tile that had the focus last
    GameActions* actions = nullptr;
};
