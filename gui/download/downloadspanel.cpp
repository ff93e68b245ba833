/*
 * Shows the queue that GameActions holds and turns clicks and keys into calls on it. A change of
 * the queue comes back as a signal and rebuild() makes the rows anew, while a new status or line
 * updates just its own place. Each row carries its run's uuid, which selected() reads back for the
 * buttons and the details. Rows of the queue come first, in queue order, with finished ones after
 * them; updateButtons() relies on that. Titles and last lines are cached here, since a run that
 * ended well is listed after it has left the queue.
 */
#include "download/downloadspanel.h"

#include "actions/gameactions.h"
#include "actions/runmeter.h"
#include "base/bytesize.h"
#include "tiles/tilewords.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QPushButton* AddButton(QWidget* parent, QLayout* layout, const QString& text, const char* name)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoDefault(false);
    layout->addWidget(button);
    return button;
}

} // namespace

// Builds the widgets, connects them, and fills the list last, as rebuild() touches both lists,
// both labels and the buttons. gameActions must not be null: it is connected to and read here
// already.
DownloadsPanel::DownloadsPanel(GameActions* gameActions, QWidget* parent)
    : QWidget(parent), actions(gameActions)
{
    setObjectName(QStringLiteral("DownloadsPanel"));
    auto* layout = new QVBoxLayout(this);
    queueList = new QListWidget(this);
    queueList->setObjectName(QStringLiteral("queueList"));
    queueList->setUniformItemSizes(true);
    layout->addWidget(queueList, 1);

    auto* buttons = new QGridLayout;
    auto* first = new QHBoxLayout;
    auto* second = new QHBoxLayout;
    pauseButton = AddButton(this, first, tr("Pause"), "pauseButton");
    resumeButton = AddButton(this, first, tr("Resume"), "resumeButton");
    cancelButton = AddButton(this, first, tr("Cancel"), "cancelButton");
    upButton = AddButton(this, second, tr("Move Up"), "upButton");
    downButton = AddButton(this, second, tr("Move Down"), "downButton");
    // Moves the run to the head of the queue: it starts as soon as the run
    // going now ends.
    frontButton = AddButton(this, second, tr("Next"), "frontButton");
    frontButton->setToolTip(tr("Start this download once the current one ends"));
    clearButton = AddButton(this, second, tr("Clear Finished"), "clearButton");
    buttons->addLayout(first, 0, 0);
    buttons->addLayout(second, 1, 0);
    layout->addLayout(buttons);

    titleLabel = new QLabel(this);
    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    titleLabel->setTextFormat(Qt::PlainText);
    QFont bold = titleLabel->font();
    bold.setBold(true);
    titleLabel->setFont(bold);
    // Long titles and progress lines wrap or cut; they never widen the dock.
    titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(titleLabel);
    progressLabel = new QLabel(this);
    progressLabel->setObjectName(QStringLiteral("progressLabel"));
    progressLabel->setTextFormat(Qt::PlainText);
    progressLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(progressLabel);
    detailsList = new QListWidget(this);
    detailsList->setObjectName(QStringLiteral("detailsList"));
    detailsList->setUniformItemSizes(true);
    layout->addWidget(detailsList, 2);

    // The selection is read at the click, not when connecting, so each button acts on the row that
    // is current then.
    connect(pauseButton, &QPushButton::clicked, this, [this] {
        actions->pause(selected());
        backToQueue();
    });
    connect(resumeButton, &QPushButton::clicked, this, [this] {
        actions->resume(selected());
        backToQueue();
    });
    // Asks whether to keep what arrived; the queue has the focus again
    // once the question is answered.
    connect(cancelButton, &QPushButton::clicked, this, [this] {
        actions->requestCancel(selected());
        backToQueue();
    });
    connect(upButton, &QPushButton::clicked, this, [this] {
        actions->moveUp(selected());
        backToQueue();
    });
    connect(downButton, &QPushButton::clicked, this, [this] {
        actions->moveDown(selected());
        backToQueue();
    });
    connect(frontButton, &QPushButton::clicked, this, [this] {
        actions->moveToFront(selected());
        backToQueue();
    });
    connect(clearButton, &QPushButton::clicked, this, [this] {
        finished.clear();
        rebuild();
        backToQueue();
    });
    // Fires when the player or select() moves to another row. rebuild() blocks this signal and
    // makes the same two calls itself.
    connect(queueList, &QListWidget::currentRowChanged, this, [this] {
        showDetails();
        updateButtons();
    });
    queueList->installEventFilter(this);
    connect(actions, &GameActions::queueChanged, this, &DownloadsPanel::rebuild);
    connect(actions, &GameActions::statusChanged, this, &DownloadsPanel::statusChanged);
    connect(actions, &GameActions::detailAdded, this, &DownloadsPanel::detailAdded);
    connect(actions, &GameActions::detailChanged, this, &DownloadsPanel::detailChanged);
    connect(actions, &GameActions::runEnded, this, &DownloadsPanel::runEnded);
    rebuild();
}

QSize DownloadsPanel::sizeHint() const
{
    // Room for a title and its state on one row, whatever they say.
    const QSize hint = QWidget::sizeHint();
    // At an average character width of 7 pixels this asks for 308, or for the minimum width when
    // the buttons need more. Row texts play no part in it.
    return QSize(std::max(fontMetrics().averageCharWidth() * 44, minimumSizeHint().width()),
                 hint.height());
}

QList<QWidget*> DownloadsPanel::tabStops() const
{
    return {queueList,  pauseButton, resumeButton, cancelButton, upButton,
            downButton, frontButton, clearButton,  detailsList};
}

void DownloadsPanel::backToQueue()
{
    if (isVisible())
        queueList->setFocus(Qt::OtherFocusReason);
}

bool DownloadsPanel::isFinishedRow(int row) const
{
    // item() gives null for a row outside the list, such as -1 when nothing is current. Rows of
    // the queue never set this role, and an unset value reads as false.
    const QListWidgetItem* item = queueList->item(row);
    return item && item->data(Qt::UserRole + 1).toBool();
}

void DownloadsPanel::runEnded(const QString& uuid, bool succeeded)
{
    // A run that ended well has left the queue: it stays listed, with
    // what it fetched, until cleared. A failed one keeps its place in the
    // queue; a cancelled one goes.
    if (!succeeded || actions->contains(uuid))
        return;
    // An earlier entry of the same game goes first, so a game that is fetched twice has one
    // finished row, the newest.
    finished.erase(std::remove_if(finished.begin(), finished.end(),
                                  [&](const Finished& done) { return done.uuid == uuid; }),
                   finished.end());
    // Title and last line come from the caches, because the run is no longer in the queue to be
    // asked. A uuid never recorded gives empty strings.
    finished.prepend({uuid, titles.value(uuid), lastLines.value(uuid)});
    rebuild();
}

bool DownloadsPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != queueList || event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    // The keypad flag is let through, so Delete on the keypad works too; with Ctrl, Shift or Alt
    // the key goes to the list as usual.
    if (key->modifiers() & ~Qt::KeypadModifier)
        return false;
    // The keys do what the enabled buttons do, and nothing when they are
    // disabled.
    QPushButton* button = nullptr;
    // Pause wins where both buttons are enabled, as in an outage. For a failed or paused run Pause
    // is disabled, so Space retries or resumes.
    if (key->key() == Qt::Key_Space)
        button = pauseButton->isEnabled() ? pauseButton : resumeButton;
    else if (key->key() == Qt::Key_Delete)
        button = cancelButton;
    if (!button)
        return false;
    if (button->isEnabled())
        button->click();
    // Space and Delete end here even when their button is disabled, so the list does not handle
    // them itself.
    return true;
}

QString DownloadsPanel::StatusWords(const RunStatus& status)
{
    switch (status.phase) {
    case RunStatus::Phase::Queued:
        return tr("Queued");
    case RunStatus::Phase::InUse:
        return tr("In use by another K/E/L Vevide window");
    case RunStatus::Phase::Verifying:
        return tr("Verifying");
    case RunStatus::Phase::Running:
        return status.bytesPerSecond > 0
                   ? tr("%1% · %2").arg(status.percent).arg(ByteSize::Speed(status.bytesPerSecond))
                   : tr("%1%").arg(status.percent);
    case RunStatus::Phase::Paused:
        return tr("Paused at %1%").arg(status.percent);
    case RunStatus::Phase::Failed:
        return status.reason.isEmpty() ? tr("Failed – Retry")
                                       : tr("Failed: %1 – Retry").arg(status.reason);
    case RunStatus::Phase::Offline:
        return OfflineText(status);
    case RunStatus::Phase::Incomplete:
        return tr("Incomplete – Resume");
    case RunStatus::Phase::None:
        break;
    }
    return QString();
}

QString DownloadsPanel::rowText(const QString& uuid, const RunStatus& status) const
{
    // Titles come from the server: shown as plain text, and bounded.
    return actions->game(uuid).title.left(200) + QStringLiteral(" — ") + StatusWords(status);
}

// Finished rows match as well. Moving to another row emits currentRowChanged, which refreshes
// details and buttons; an unknown uuid leaves the selection as it was.
void DownloadsPanel::select(const QString& uuid)
{
    for (int row = 0; row < queueList->count(); ++row)
        if (queueList->item(row)->data(Qt::UserRole).toString() == uuid) {
            queueList->setCurrentRow(row);
            return;
        }
}

QString DownloadsPanel::selected() const
{
    const QListWidgetItem* item = queueList->currentItem();
    return item ? item->data(Qt::UserRole).toString() : QString();
}

void DownloadsPanel::rebuild()
{
    // Must be read before clear(), which takes the current item with it.
    const QString keep = selected();
    const QStringList uuids = actions->queue();
    // Without this, changes of the current row during the refill would run showDetails() and
    // updateButtons() on a half-built list.
    const QSignalBlocker blocker(queueList);
    queueList->clear();
    QStringList rows;
    for (const QString& uuid : uuids) {
        titles.insert(uuid, actions->game(uuid).title.left(200));
        const RunStatus status = actions->status(uuid);
        auto* item = new QListWidgetItem(rowText(uuid, status), queueList);
        item->setData(Qt::UserRole, uuid);
        item->setToolTip(status.detail);
        rows << uuid;
    }
    // A game queued again is listed by its new run alone.
    finished.erase(std::remove_if(finished.begin(), finished.end(),
                                  [&](const Finished& done) { return uuids.contains(done.uuid); }),
                   finished.end());
    for (const Finished& done : std::as_const(finished)) {
        auto* item = new QListWidgetItem(done.title + QStringLiteral(" — ") + done.line, queueList);
        // Beyond the uuid, a finished row carries a flag that isFinishedRow() reads and the line
        // that showDetails() shows in place of the run's own.
        item->setData(Qt::UserRole, done.uuid);
        item->setData(Qt::UserRole + 1, true);
        item->setData(Qt::UserRole + 2, done.line);
        rows << done.uuid;
    }
    // rows matches the list index for index. With a, b, c listed and b kept, row 1 is selected
    // again; if b has gone, row 0 is, and an empty list gets -1.
    const qsizetype row = rows.indexOf(keep);
    queueList->setCurrentRow(row >= 0 ? int(row) : (rows.isEmpty() ? -1 : 0));
    showDetails();
    updateButtons();
}

void DownloadsPanel::statusChanged(const QString& uuid, const RunStatus& status)
{
    for (int row = 0; row < queueList->count(); ++row) {
        QListWidgetItem* item = queueList->item(row);
        if (item->data(Qt::UserRole).toString() == uuid && !isFinishedRow(row)) {
            item->setText(rowText(uuid, status));
            item->setToolTip(status.detail);
        }
    }
    if (uuid == selected()) {
        progressLabel->setText(actions->progressText(uuid));
        updateButtons();
    }
}

void DownloadsPanel::showDetails()
{
    const QString uuid = selected();
    titleLabel->setText(uuid.isEmpty() ? QString() : titles.value(uuid));
    if (isFinishedRow(queueList->currentRow())) {
        // Its lines went with its run; what it did stays.
        shownDetails.clear();
        detailsList->clear();
        detailsList->addItem(queueList->currentItem()->data(Qt::UserRole + 2).toString());
        progressLabel->clear();
        return;
    }
    // Spares the refill, and the jump in scrolling, when rebuild() runs with the same run
    // selected. Comparing counts catches missed lines: 12 held against 13 known fills the list
    // anew.
    if (uuid == shownDetails && detailsList->count() == actions->details(uuid).size())
        return;
    shownDetails = uuid;
    detailsList->clear();
    detailsList->addItems(actions->details(uuid));
    progressLabel->setText(actions->progressText(uuid));
    followCurrentFile();
}

void DownloadsPanel::detailAdded(const QString& uuid, int row)
{
    const QStringList lines = actions->details(uuid);
    // Kept for every run, selected or not, as runEnded() needs the last line of whichever one
    // ends.
    if (row >= 0 && row < lines.size())
        lastLines.insert(uuid, lines.at(row));
    if (uuid != shownDetails)
        return;
    // Appending is right only for the very next row: with 5 lines held, row 5 is added, while row
    // 7 means some were missed. Clearing shownDetails makes showDetails() refill instead of
    // returning early.
    if (row != detailsList->count() || row >= lines.size()) {
        shownDetails.clear();
        showDetails();
        return;
    }
    detailsList->addItem(lines.at(row));
    followCurrentFile();
}

void DownloadsPanel::detailChanged(const QString& uuid, int row)
{
    if (uuid != shownDetails)
        return;
    QListWidgetItem* item = detailsList->item(row);
    const QStringList lines = actions->details(uuid);
    if (item && row < lines.size())
        item->setText(lines.at(row));
    followCurrentFile();
}

// As in the download dialog: the newest lines in view, and the file in
// progress too when later lines would push it out.
void DownloadsPanel::followCurrentFile()
{
    // The order matters: scrolling to the bottom last could push the current file out again.
    // EnsureVisible then moves no further than it must.
    detailsList->scrollToBottom();
    if (QListWidgetItem* current = detailsList->item(actions->currentDetail(shownDetails)))
        detailsList->scrollToItem(current, QAbstractItemView::EnsureVisible);
}

void DownloadsPanel::updateButtons()
{
    const QString uuid = selected();
    const RunStatus::Phase phase = actions->status(uuid).phase;
    // False for a finished row, whose run has left the queue, and with nothing selected; the
    // buttons that act on a run are then all disabled.
    const bool any = !uuid.isEmpty() && actions->contains(uuid);
    const bool stopped = phase == RunStatus::Phase::Paused || phase == RunStatus::Phase::Failed;
    const bool offline = phase == RunStatus::Phase::Offline;
    const int row = queueList->currentRow();
    pauseButton->setEnabled(any && !stopped);
    // Held through an outage, Retry tries at once.
    resumeButton->setEnabled(any && (stopped || offline));
    resumeButton->setText(phase == RunStatus::Phase::Failed || offline ? tr("Retry")
                                                                       : tr("Resume"));
    cancelButton->setEnabled(any);
    upButton->setEnabled(any && row > 0);
    frontButton->setEnabled(any && row > 0);
    // Measured against the queue, not the list, as finished rows follow it. With 3 queued and 2
    // finished, row 2 is the last queued one: 3 < 3 is false.
    downButton->setEnabled(any && row + 1 < actions->queue().size());
    clearButton->setEnabled(!finished.isEmpty());
}
