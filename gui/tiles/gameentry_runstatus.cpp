// The tile follows the game's run in the window's queue.
#include "tiles/gameentry.h"

#include "actions/gameactions.h"
#include "library/mainwindow.h"

// Does nothing without a window or its controller. The signal carries only later changes, so the
// run's present status is read once too; Phase::None is skipped and leaves the look as it is.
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
