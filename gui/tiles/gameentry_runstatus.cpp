// The tile's line for the game's run in the queue.
#include "tiles/gameentry.h"

#include "actions/gameactions.h"
#include "download/downloadspanel.h"
#include "library/mainwindow.h"
#include "tiles/ui_gameentry.h"

#include <QLabel>
#include <QVBoxLayout>

void GameEntry::followRuns()
{
    MainWindow* window = NearestMainWindow(parent());
    GameActions* actions = window ? window->gameActions() : nullptr;
    if (!actions)
        return;
    connect(actions, &GameActions::statusChanged, this,
            [this](const QString& uuid, const RunStatus& status) {
                if (uuid == info.uuid)
                    showRunStatus(status);
            });
    const RunStatus status = actions->status(info.uuid);
    if (status.phase != RunStatus::Phase::None)
        showRunStatus(status);
}

void GameEntry::showRunStatus(const RunStatus& status)
{
    if (!runLine) {
        runLine = new QLabel(this);
        runLine->setObjectName(QStringLiteral("labelRunStatus"));
        runLine->setTextFormat(Qt::PlainText);
        ui->verticalLayout->addWidget(runLine);
    }
    runLine->setText(DownloadsPanel::StatusWords(status));
    runLine->setVisible(status.phase != RunStatus::Phase::None);
}
