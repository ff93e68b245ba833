#include "download/downloadspanel.h"

#include "actions/gameactions.h"
#include "base/bytesize.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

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
    frontButton = AddButton(this, second, tr("To Front"), "frontButton");
    buttons->addLayout(first, 0, 0);
    buttons->addLayout(second, 1, 0);
    layout->addLayout(buttons);

    progressLabel = new QLabel(this);
    progressLabel->setObjectName(QStringLiteral("progressLabel"));
    progressLabel->setTextFormat(Qt::PlainText);
    layout->addWidget(progressLabel);
    detailsList = new QListWidget(this);
    detailsList->setObjectName(QStringLiteral("detailsList"));
    detailsList->setUniformItemSizes(true);
    layout->addWidget(detailsList, 2);

    connect(pauseButton, &QPushButton::clicked, this, [this] { actions->pause(selected()); });
    connect(resumeButton, &QPushButton::clicked, this, [this] { actions->resume(selected()); });
    connect(cancelButton, &QPushButton::clicked, this, [this] { actions->cancel(selected()); });
    connect(upButton, &QPushButton::clicked, this, [this] { actions->moveUp(selected()); });
    connect(downButton, &QPushButton::clicked, this, [this] { actions->moveDown(selected()); });
    connect(frontButton, &QPushButton::clicked, this, [this] { actions->moveToFront(selected()); });
    connect(queueList, &QListWidget::currentRowChanged, this, [this] {
        showDetails();
        updateButtons();
    });
    queueList->installEventFilter(this);
    connect(actions, &GameActions::queueChanged, this, &DownloadsPanel::rebuild);
    connect(actions, &GameActions::statusChanged, this, &DownloadsPanel::statusChanged);
    connect(actions, &GameActions::detailAdded, this, &DownloadsPanel::detailAdded);
    connect(actions, &GameActions::detailChanged, this, &DownloadsPanel::detailChanged);
    rebuild();
}

bool DownloadsPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != queueList || event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() & ~Qt::KeypadModifier)
        return false;
    // The keys do what the enabled buttons do, and nothing when they are
    // disabled.
    QPushButton* button = nullptr;
    if (key->key() == Qt::Key_Space)
        button = pauseButton->isEnabled() ? pauseButton : resumeButton;
    else if (key->key() == Qt::Key_Delete)
        button = cancelButton;
    if (!button)
        return false;
    if (button->isEnabled())
        button->click();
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
        return tr("Failed – Retry");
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

void DownloadsPanel::select(const QString& uuid)
{
    for (int row = 0; row < queueList->count(); ++row)
        if (queueList->item(row)->data(Qt::UserRole).toString() == uuid)
            queueList->setCurrentRow(row);
}

QString DownloadsPanel::selected() const
{
    const QListWidgetItem* item = queueList->currentItem();
    return item ? item->data(Qt::UserRole).toString() : QString();
}

void DownloadsPanel::rebuild()
{
    const QString keep = selected();
    const QStringList uuids = actions->queue();
    const QSignalBlocker blocker(queueList);
    queueList->clear();
    for (const QString& uuid : uuids) {
        auto* item = new QListWidgetItem(rowText(uuid, actions->status(uuid)), queueList);
        item->setData(Qt::UserRole, uuid);
    }
    const qsizetype row = uuids.indexOf(keep);
    queueList->setCurrentRow(row >= 0 ? int(row) : (uuids.isEmpty() ? -1 : 0));
    showDetails();
    updateButtons();
}

void DownloadsPanel::statusChanged(const QString& uuid, const RunStatus& status)
{
    for (int row = 0; row < queueList->count(); ++row) {
        QListWidgetItem* item = queueList->item(row);
        if (item->data(Qt::UserRole).toString() == uuid)
            item->setText(rowText(uuid, status));
    }
    if (uuid == selected()) {
        progressLabel->setText(actions->progressText(uuid));
        updateButtons();
    }
}

void DownloadsPanel::showDetails()
{
    const QString uuid = selected();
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
    if (uuid != shownDetails)
        return;
    const QStringList lines = actions->details(uuid);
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
    detailsList->scrollToBottom();
    if (QListWidgetItem* current = detailsList->item(actions->currentDetail(shownDetails)))
        detailsList->scrollToItem(current, QAbstractItemView::EnsureVisible);
}

void DownloadsPanel::updateButtons()
{
    const QString uuid = selected();
    const RunStatus::Phase phase = actions->status(uuid).phase;
    const bool any = !uuid.isEmpty();
    const bool stopped = phase == RunStatus::Phase::Paused || phase == RunStatus::Phase::Failed;
    const int row = queueList->currentRow();
    pauseButton->setEnabled(any && !stopped);
    resumeButton->setEnabled(any && stopped);
    resumeButton->setText(phase == RunStatus::Phase::Failed ? tr("Retry") : tr("Resume"));
    cancelButton->setEnabled(any);
    upButton->setEnabled(any && row > 0);
    frontButton->setEnabled(any && row > 0);
    downButton->setEnabled(any && row + 1 < queueList->count());
}
