// What a tile's button and context menu ask for. The tile only asks: the
// controller of the game actions decides what happens, asks the player
// through the window, and reports back the run's state for the tile to
// show. Nothing here waits, so the lists may replace the tile at any time.
#include "tiles/gameentry.h"

#include "actions/gameactions.h"
#include "tiles/ui_gameentry.h"

#include <QMenu>
#include <QPushButton>

void GameEntry::HandleButton()
{
    emit actionRequested(info.uuid, GameAction::Main);
}

void GameEntry::ShowContextMenu(QPoint pos)
{
    showMenuAt(ui->pushButton->mapToGlobal(pos));
}

void GameEntry::showMenuAt(const QPoint& globalPos)
{
    // Shown without waiting for it; its items ask through this tile, and
    // none does once the tile is gone.
    auto* menu = new QMenu;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    auto add = [this, menu](const QString& text, GameAction action) {
        connect(menu->addAction(text), &QAction::triggered, this,
                [this, action] { emit actionRequested(info.uuid, action); });
    };
    if (info.installed) {
        // The word of the tile's button, for one verb per action.
        add(QStringLiteral("Play"), GameAction::Launch);
        add(OpenFolderText(), GameAction::OpenFolder);
        add(QStringLiteral("Repair"), GameAction::Repair);
        // The one action that destroys the player's files stands apart.
        menu->addSeparator();
        add(QStringLiteral("Uninstall"), GameAction::Uninstall);
    } else {
        add(QStringLiteral("Download"), GameAction::Download);
        // A download that was cut off left files: they can go without a
        // download to finish first.
        if (incomplete) {
            menu->addSeparator();
            add(QStringLiteral("Remove files"), GameAction::RemoveFiles);
        }
    }
    menu->popup(globalPos);
}

void GameEntry::follow(GameActions* actions)
{
    connect(actions, &GameActions::statusChanged, this,
            [this](const QString& uuid, const RunStatus& status) {
                if (uuid == info.uuid)
                    showRunStatus(status);
            });
    const RunStatus status = actions->status(info.uuid);
    if (status.phase != RunStatus::Phase::None)
        showRunStatus(status);
}

QString OpenFolderText()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("Show in Explorer");
#else
    return QStringLiteral("Open Folder");
#endif
}
