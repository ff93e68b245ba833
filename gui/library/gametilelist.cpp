#include "library/gametilelist.h"

#include "tiles/contrast.h"
#include "tiles/gameentry.h"

#include <QEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QScrollBar>

#include <algorithm>
#include <numeric>

namespace {

// The spacing and margins of the groups' former box layouts, and the
// tile's least width (its height follows the font: GameEntry::HeightFor).
constexpr int kMargin = 3;
constexpr int kSpacing = 3;
constexpr int kLineHeight = 3;
// Characters of a title the sort compares: titles differ long before, and a
// title of megabytes costs no more than one of a line.
constexpr int kSortChars = 256;

} // namespace

GameTileList::GameTileList(const QString& tileVerb, QWidget* parent)
    : QAbstractScrollArea(parent), verb(tileVerb), hint(new QLabel(viewport()))
{
    // Rows are drawn by their tiles, the background by the viewport. The
    // list is one stop of Tab: it hands the focus to a tile (the one that
    // had it last, else the first in view), and the arrows walk the tiles.
    setFocusPolicy(Qt::TabFocus);
    tileHeight = GameEntry::HeightFor(font());
    tileMinWidth = GameEntry::MinimumWidthFor(font());
    verticalScrollBar()->setSingleStep(rowPitch() / 3);
    horizontalScrollBar()->setSingleStep(20);
    hint->setObjectName(QStringLiteral("label_Hint"));
    hint->setTextFormat(Qt::PlainText);
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignCenter);
    hint->hide();
    QPalette muted = hint->palette();
    muted.setColor(QPalette::WindowText, Contrast::ForHint(palette()));
    hint->setPalette(muted);
}

int GameTileList::rowPitch() const
{
    // A row: the tile, a gap, its line, a gap.
    return tileHeight + kSpacing + kLineHeight + kSpacing;
}

void GameTileList::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // A larger font makes taller tiles: every row moves.
        const int height = GameEntry::HeightFor(font());
        const int width = GameEntry::MinimumWidthFor(font());
        if (height != tileHeight || width != tileMinWidth) {
            tileHeight = height;
            tileMinWidth = width;
            verticalScrollBar()->setSingleStep(rowPitch() / 3);
            relayout();
        }
    }
    if (event->type() == QEvent::PaletteChange) {
        QPalette muted = hint->palette();
        muted.setColor(QPalette::WindowText, Contrast::ForHint(palette()));
        hint->setPalette(muted);
    }
}

void GameTileList::setOrder(Order order)
{
    if (order == sortOrder)
        return;
    sortOrder = order;
    for (Slot& slot : cells)
        dropSlot(slot);
    cells.clear();
    sortGames();
    refilter();
}

namespace {

// A title as the sort compares it: its first characters, accents taken
// off their letters ("É" sorts with "E") and letter case folded, so the
// order does not depend on how the title was typed.
QString sortKey(const QString& title)
{
    const QString decomposed = title.left(kSortChars).normalized(QString::NormalizationForm_KD);
    QString key;
    key.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        if (c.category() != QChar::Mark_NonSpacing)
            key.append(c);
    }
    return key.toCaseFolded();
}

// Compares two keys as people read titles: a run of digits as the number
// it writes ("Game 9" before "Game 10").
int compareKeys(const QString& a, const QString& b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a.at(i).isDigit() && b.at(j).isDigit()) {
            qsizetype endA = i;
            qsizetype endB = j;
            while (endA < a.size() && a.at(endA).isDigit())
                ++endA;
            while (endB < b.size() && b.at(endB).isDigit())
                ++endB;
            // Leading zeros write no value.
            while (i + 1 < endA && a.at(i).digitValue() == 0)
                ++i;
            while (j + 1 < endB && b.at(j).digitValue() == 0)
                ++j;
            if (endA - i != endB - j)
                return endA - i < endB - j ? -1 : 1;
            for (; i < endA; ++i, ++j) {
                if (a.at(i).digitValue() != b.at(j).digitValue())
                    return a.at(i).digitValue() < b.at(j).digitValue() ? -1 : 1;
            }
            continue;
        }
        if (a.at(i) != b.at(j))
            return a.at(i) < b.at(j) ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    return j < b.size() ? -1 : 0;
}

} // namespace

QList<int> GameTileList::TitleOrder(const QList<GameInfo>& games)
{
    QList<int> order(games.size());
    std::iota(order.begin(), order.end(), 0);
    QList<QString> keys;
    keys.reserve(games.size());
    for (const GameInfo& game : games)
        keys.append(sortKey(game.title));
    // Equal titles keep the library's order.
    std::stable_sort(order.begin(), order.end(),
                     [&keys](int a, int b) { return compareKeys(keys.at(a), keys.at(b)) < 0; });
    return order;
}

void GameTileList::sortGames(QList<int> titleOrder)
{
    if (sortOrder == Order::Title) {
        sorted =
            titleOrder.size() == allGames.size() ? std::move(titleOrder) : TitleOrder(allGames);
        return;
    }
    sorted.resize(allGames.size());
    std::iota(sorted.begin(), sorted.end(), 0);
}

bool GameTileList::listedBefore(int a, int b) const
{
    if (sortOrder == Order::Title) {
        const int order = compareKeys(sortKey(allGames.at(a).title), sortKey(allGames.at(b).title));
        if (order != 0)
            return order < 0;
    }
    return a < b;
}

GameTileList::~GameTileList() = default;

void GameTileList::setGames(QList<GameInfo> games, QList<int> titleOrder)
{
    // Rows are keyed by their index in the list of games: every tile of the
    // old list stands for another game now.
    const int focused = focusedRow();
    const QString focusedUuid = focused >= 0 ? gameAt(focused).uuid : QString();
    for (Slot& slot : cells)
        dropSlot(slot);
    cells.clear();
    allGames = std::move(games);
    sortGames(std::move(titleOrder));
    reshow();
    if (!focusedUuid.isEmpty())
        focusRow(rowOf(focusedUuid));
}

bool GameTileList::takeGame(const QString& uuid, GameInfo* taken)
{
    const auto found = std::find_if(allGames.cbegin(), allGames.cend(),
                                    [&uuid](const GameInfo& game) { return game.uuid == uuid; });
    if (found == allGames.cend())
        return false;
    const int index = int(found - allGames.cbegin());
    if (taken)
        *taken = allGames.at(index);
    Slot slot = cells.take(index);
    dropSlot(slot);
    allGames.removeAt(index);
    // The games after it move up one place: their tiles stay, under their
    // new index.
    sorted.removeOne(index);
    for (int& entry : sorted) {
        if (entry > index)
            --entry;
    }
    QHash<int, Slot> moved;
    moved.reserve(cells.size());
    for (auto it = cells.cbegin(); it != cells.cend(); ++it)
        moved.insert(it.key() > index ? it.key() - 1 : it.key(), it.value());
    cells = std::move(moved);
    reshow();
    return true;
}

void GameTileList::insertGame(const GameInfo& game)
{
    const int index =
        int(std::lower_bound(allGames.cbegin(), allGames.cend(), game,
                             [](const GameInfo& a, const GameInfo& b) { return a.uuid < b.uuid; }) -
            allGames.cbegin());
    for (int& entry : sorted) {
        if (entry >= index)
            ++entry;
    }
    QHash<int, Slot> moved;
    moved.reserve(cells.size());
    for (auto it = cells.cbegin(); it != cells.cend(); ++it)
        moved.insert(it.key() >= index ? it.key() + 1 : it.key(), it.value());
    cells = std::move(moved);
    allGames.insert(index, game);
    // The other games keep their order: the new one goes where it sorts.
    sorted.insert(std::lower_bound(sorted.begin(), sorted.end(), index,
                                   [this](int a, int b) { return listedBefore(a, b); }),
                  index);
    reshow();
}

void GameTileList::setFilter(const QString& text)
{
    if (text == filter)
        return;
    filter = text;
    // Filtered rows change places, so the tiles are made anew.
    for (Slot& slot : cells)
        dropSlot(slot);
    cells.clear();
    refilter();
}

void GameTileList::setHints(const QString& empty, const QString& noMatch)
{
    emptyHint = empty;
    noMatchHint = noMatch;
    updateHint();
}

void GameTileList::setHintsEnabled(bool enabled)
{
    hintsEnabled = enabled;
    updateHint();
}

bool GameTileList::matchesFilter(int index) const
{
    return filter.isEmpty() || allGames.at(index).title.contains(filter, Qt::CaseInsensitive);
}

void GameTileList::refilter()
{
    reshow(true);
}

void GameTileList::reshow(bool toTop)
{
    shown.clear();
    shown.reserve(allGames.size());
    for (int i : sorted) {
        if (matchesFilter(i))
            shown.append(i);
    }
    if (toTop)
        verticalScrollBar()->setValue(0);
    relayout();
    updateHint();
    emit countChanged(count());
}

void GameTileList::updateHint()
{
    const bool visible = hintsEnabled && shown.isEmpty();
    if (visible) {
        hint->setText(allGames.isEmpty() ? emptyHint : noMatchHint.arg(filter));
        hint->setGeometry(viewport()->rect().adjusted(kMargin * 3, kMargin, -kMargin * 3, 0));
    }
    hint->setVisible(visible);
    limitHeight();
}

// A list with few games, or none, takes only the height they need and
// leaves the room to the other group.
void GameTileList::limitHeight()
{
    int limit = QWIDGETSIZE_MAX;
    if (hint->isVisibleTo(this)) {
        const int room = std::max(1, viewport()->width() - kMargin * 6);
        limit = std::max(hint->heightForWidth(room), hint->fontMetrics().lineSpacing()) +
                2 * kMargin + 2 * frameWidth();
    } else if (count() > 0) {
        const int columns = columnCount();
        const int rows = (count() + columns - 1) / columns;
        limit = 2 * kMargin + rows * rowPitch() - kSpacing + 2 * frameWidth();
        if (horizontalScrollBar()->maximum() > 0)
            limit += horizontalScrollBar()->sizeHint().height();
    }
    if (limit == maximumHeight())
        return;
    setMaximumHeight(limit);
    // The group's layout may be the one running this (a resize): the new
    // limit is taken from the event loop, by the group's layout and every
    // one above it. The window's box of groups is switched off, so a change
    // below it does not travel up by itself.
    QMetaObject::invokeMethod(
        this,
        [this] {
            for (QWidget* above = parentWidget(); above; above = above->parentWidget()) {
                if (QLayout* layout = above->layout()) {
                    layout->invalidate();
                    layout->activate();
                }
                if (above->isWindow())
                    break;
            }
        },
        Qt::QueuedConnection);
}

QStringList GameTileList::uuids() const
{
    QStringList list;
    list.reserve(shown.size());
    for (int index : shown)
        list.append(allGames.at(index).uuid);
    return list;
}

void GameTileList::setUpdateBytes(const QString& uuid, qint64 bytes)
{
    for (int index = 0; index < allGames.size(); ++index) {
        if (allGames.at(index).uuid != uuid)
            continue;
        allGames[index].updateBytes = bytes;
        if (GameEntry* tile = cells.value(index).tile)
            tile->setUpdateBytes(bytes);
        return;
    }
}

int GameTileList::rowOf(const QString& uuid) const
{
    for (int row = 0; row < shown.size(); ++row) {
        if (allGames.at(shown.at(row)).uuid == uuid)
            return row;
    }
    return -1;
}

int GameTileList::columnCount() const
{
    const int room = viewport()->width() - 2 * kMargin + kSpacing;
    return std::max(1, room / (tileMinWidth + kSpacing));
}

int GameTileList::tileWidth() const
{
    const int columns = columnCount();
    const int room = viewport()->width() - 2 * kMargin - (columns - 1) * kSpacing;
    return std::max(tileMinWidth, room / columns);
}

// Where the tile of a listed row lies, in content coordinates.
QRect GameTileList::cellRect(int row) const
{
    const int columns = columnCount();
    const int width = tileWidth();
    const int x = kMargin + (row % columns) * (width + kSpacing);
    const int y = kMargin + (row / columns) * rowPitch();
    return QRect(x, y, width, tileHeight);
}

void GameTileList::relayout()
{
    const int columns = columnCount();
    const int rows = (count() + columns - 1) / columns;
    const int contentHeight = rows > 0 ? 2 * kMargin + rows * rowPitch() - kSpacing : 0;
    const int contentWidth = 2 * kMargin + columns * tileWidth() + (columns - 1) * kSpacing;
    QScrollBar* vertical = verticalScrollBar();
    vertical->setPageStep(viewport()->height());
    vertical->setRange(0, std::max(0, contentHeight - viewport()->height()));
    QScrollBar* horizontal = horizontalScrollBar();
    horizontal->setPageStep(viewport()->width());
    horizontal->setRange(0, std::max(0, contentWidth - viewport()->width()));
    placeTiles();
    limitHeight();
}

// Makes the tiles of the rows in view, moves them into place and lets go
// of the rest: the only place where tiles come and go while scrolling.
void GameTileList::placeTiles()
{
    const int columns = columnCount();
    const int top = verticalScrollBar()->value();
    const int left = horizontalScrollBar()->value();
    const int height = viewport()->height();
    const int firstRow = std::max(0, (top - kMargin) / rowPitch());
    const int lastRow = (top + height - kMargin) / rowPitch();
    const int first = firstRow * columns;
    const int last = std::min(count() - 1, (lastRow + 1) * columns - 1);

    QHash<int, Slot> placed;
    placed.reserve(std::max(0, last - first + 1));
    for (int row = first; row <= last; ++row) {
        const int index = shown.at(row);
        Slot slot = cells.take(index);
        if (!slot.tile) {
            dropSlot(slot);
            const GameInfo& game = allGames.at(index);
            slot.tile = new GameEntry(game, verb, viewport());
            slot.tile->installEventFilter(this);
            if (actions)
                slot.tile->follow(actions);
            connect(slot.tile, &GameEntry::actionRequested, this, &GameTileList::actionRequested);
            slot.line = new QFrame(viewport());
            slot.line->setFrameShape(QFrame::HLine);
            slot.line->setFrameShadow(QFrame::Sunken);
        }
        const QRect cell = cellRect(row).translated(-left, -top);
        slot.tile->setGeometry(cell);
        slot.line->setGeometry(cell.x(), cell.bottom() + 1 + kSpacing, cell.width(), kLineHeight);
        slot.tile->show();
        slot.line->show();
        placed.insert(index, slot);
    }
    for (Slot& slot : cells)
        dropSlot(slot);
    cells = std::move(placed);
}

void GameTileList::dropSlot(Slot& slot)
{
    delete slot.tile.data();
    delete slot.line;
    slot.tile = nullptr;
    slot.line = nullptr;
}

void GameTileList::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    int row = rowOf(lastFocused);
    if (row < 0 && count() > 0) {
        // The first row in view.
        const int columns = columnCount();
        row =
            std::min(count() - 1,
                     std::max(0, (verticalScrollBar()->value() - kMargin) / rowPitch()) * columns);
    }
    if (focusRow(row))
        return;
    // No tile to take it: the focus goes on the way it came.
    if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason)
        leaveFocus(event->reason() == Qt::TabFocusReason);
}

void GameTileList::leaveFocus(bool forward)
{
    QWidget* next = this;
    for (int step = 0; step < 100000; ++step) {
        next = forward ? next->nextInFocusChain() : next->previousInFocusChain();
        if (!next || next == this)
            return;
        if (isAncestorOf(next))
            continue;
        if ((next->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && next->isVisible() &&
            next->isEnabled() && next->window() == window()) {
            next->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return;
        }
    }
}

bool GameTileList::focusRow(int row)
{
    GameEntry* tile = tileAt(row);
    if (!tile)
        return false;
    tile->setFocus(Qt::TabFocusReason);
    return true;
}

int GameTileList::focusedRow() const
{
    for (auto it = cells.cbegin(); it != cells.cend(); ++it) {
        if (it->tile && it->tile->hasFocus())
            return int(shown.indexOf(it.key()));
    }
    return -1;
}

int GameTileList::rowsPerPage() const
{
    return std::max(1, (viewport()->height() - kMargin) / rowPitch());
}

GameEntry* GameTileList::tileAt(int row)
{
    if (row < 0 || row >= count())
        return nullptr;
    const QRect cell = cellRect(row);
    QScrollBar* vertical = verticalScrollBar();
    if (cell.top() < vertical->value())
        vertical->setValue(cell.top() - kMargin);
    else if (cell.bottom() + kSpacing + kLineHeight >= vertical->value() + viewport()->height())
        vertical->setValue(cell.bottom() + kSpacing + kLineHeight + kMargin - viewport()->height() +
                           1);
    placeTiles();
    return cells.value(shown.at(row)).tile;
}

QList<GameEntry*> GameTileList::tiles() const
{
    QList<QPair<int, GameEntry*>> byRow;
    for (auto it = cells.cbegin(); it != cells.cend(); ++it) {
        if (it->tile)
            byRow.append({int(shown.indexOf(it.key())), it->tile.data()});
    }
    std::sort(byRow.begin(), byRow.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<GameEntry*> list;
    for (const auto& entry : byRow)
        list.append(entry.second);
    return list;
}

QFrame* GameTileList::lineBelow(const GameEntry* tile) const
{
    for (const Slot& slot : cells) {
        if (slot.tile == tile)
            return slot.line;
    }
    return nullptr;
}

void GameTileList::setActions(GameActions* gameActions)
{
    actions = gameActions;
}

void GameTileList::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    relayout();
    updateHint();
}

void GameTileList::scrollContentsBy(int, int)
{
    placeTiles();
}

// Keeps the tile that has the keyboard focus in view, and lets the arrow
// keys walk to tiles that do not exist yet.
bool GameTileList::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::FocusIn && event->type() != QEvent::KeyPress)
        return QAbstractScrollArea::eventFilter(watched, event);
    auto* tile = qobject_cast<GameEntry*>(watched);
    if (!tile)
        return QAbstractScrollArea::eventFilter(watched, event);
    const int row = rowOf(tile->gameInfo().uuid);
    if (row < 0)
        return QAbstractScrollArea::eventFilter(watched, event);

    if (event->type() == QEvent::FocusIn) {
        // Scrolling may destroy other tiles; not while focus is moving.
        const QString uuid = tile->gameInfo().uuid;
        lastFocused = uuid;
        QMetaObject::invokeMethod(
            this, [this, uuid] { tileAt(rowOf(uuid)); }, Qt::QueuedConnection);
        return false;
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    // Tab leaves the list for the next stop (the other group, then the
    // downloads panel), as the tiles are made wherever they come in view
    // and so stand last in the window's own order.
    if ((key->key() == Qt::Key_Tab && !(key->modifiers() & ~Qt::KeypadModifier)) ||
        key->key() == Qt::Key_Backtab) {
        leaveFocus(key->key() == Qt::Key_Tab);
        return true;
    }
    if (key->modifiers() & ~Qt::KeypadModifier)
        return false;
    int target = -1;
    switch (key->key()) {
    case Qt::Key_Down:
        target = row + columnCount();
        break;
    case Qt::Key_Up:
        target = row - columnCount();
        break;
    case Qt::Key_Right:
        target = row + 1;
        break;
    case Qt::Key_Left:
        target = row - 1;
        break;
    case Qt::Key_Home:
        target = 0;
        break;
    case Qt::Key_End:
        target = count() - 1;
        break;
    case Qt::Key_PageDown:
        // A page on, or the last row when less than a page is left.
        target = std::min(count() - 1, row + rowsPerPage() * columnCount());
        break;
    case Qt::Key_PageUp:
        target = std::max(row % columnCount(), row - rowsPerPage() * columnCount());
        break;
    default:
        return false;
    }
    if (target == row)
        return true;
    if (GameEntry* next = tileAt(target)) {
        next->setFocus(Qt::TabFocusReason);
        return true;
    }
    return false;
}
