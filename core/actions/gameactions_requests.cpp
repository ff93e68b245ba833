// What the player asks of a game from its tile, and the command line's
// unattended runs: the questions, the guards, and the work that follows.
#include "actions/gameactions.h"

#include "actions/clientlauncher.h"
#include "actions/gamelock.h"
#include "actions/removefolder.h"
#include "base/async.h"
#include "base/programlog.h"
#include "library/gamepaths.h"
#include "library/gamesizes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QStorageInfo>

#include <algorithm>

namespace {

void Log(const QString& line)
{
    WriteLog(line.toLocal8Bit().toStdString());
}

// The folder a game's files go to: its uuid folder when it exists (the
// player may have linked it to another disk), the working folder before.
QString TargetFolder(const GameInfo& game)
{
    const QFileInfo root(GamePaths::RootFolder(game));
    return root.exists() ? root.canonicalFilePath() : QDir::current().absolutePath();
}

struct Space
{
    qint64 held = 0; // bytes already below the game's folder
    qint64 free = -1;
    QString folder;
};

} // namespace

void GameActions::ask(const ActionQuestion& question, std::function<void()> yes)
{
    // Nobody to ask: nothing that needs a yes is done.
    if (!host)
        return;
    QPointer<GameActions> self(this);
    host->ask(question, [self, yes = std::move(yes)](bool answer) {
        if (self && answer)
            yes();
    });
}

void GameActions::tell(const ActionNotice& notice)
{
    if (host)
        host->tell(notice);
}

void GameActions::showRuns(const QString& uuid)
{
    if (host)
        host->showRuns(uuid);
}

void GameActions::request(const GameInfo& game, GameAction action)
{
    // An uninstall of the game is under way: its folder is going.
    if (uninstalling.contains(game.uuid))
        return;
    switch (action) {
    case GameAction::Main:
        // A game with a run in the queue: the button resumes a stopped run
        // and otherwise shows the queue.
        if (queued.contains(game.uuid)) {
            resume(game.uuid); // a paused or failed one; others go on as they are
            showRuns(game.uuid);
        } else if (game.installed) {
            launch(game);
        } else {
            download(game);
        }
        return;
    case GameAction::Download:
        download(game);
        return;
    case GameAction::Repair:
        repair(game);
        return;
    case GameAction::Uninstall:
        uninstall(game);
        return;
    case GameAction::Launch:
        launch(game);
        return;
    case GameAction::OpenFolder:
        openFolder(game);
        return;
    }
}

bool GameActions::guardRun(const GameInfo& game, GameAction blocked, std::function<void()> next)
{
    if (!queued.contains(game.uuid))
        return false;
    ActionQuestion question;
    question.kind = ActionQuestion::Kind::CancelRunFirst;
    question.game = game;
    question.blocked = blocked;
    const QString uuid = game.uuid;
    ask(question, [this, uuid, next = std::move(next)] {
        cancel(uuid);
        afterRunStops(uuid, next);
    });
    return true;
}

void GameActions::afterRunStops(const QString& uuid, std::function<void()> next)
{
    const bool stopping = std::any_of(ending.cbegin(), ending.cend(),
                                      [&uuid](const Ending& end) { return end.game.uuid == uuid; });
    if (stopping)
        onStopped[uuid].append(std::move(next));
    else
        next();
}

void GameActions::download(const GameInfo& game)
{
    if (queued.contains(game.uuid)) {
        resume(game.uuid);
        showRuns(game.uuid);
        return;
    }
    // What is already there (an interrupted run, a game being completed)
    // need not come again; a game folder may hold many thousands of files,
    // counted on the pool.
    const bool present = QFileInfo::exists(GamePaths::RootFolder(game));
    const QString root = GamePaths::RootFolder(game);
    Async::Run(
        this,
        [present, root, folder = TargetFolder(game)] {
            Space space;
            space.folder = folder;
            if (present)
                space.held = GameSizes::FolderBytes(root).bytes;
            const QStorageInfo storage(folder);
            space.free = storage.isValid() ? storage.bytesAvailable() : -1;
            return space;
        },
        [this, game](const Space& space) {
            qint64 need = game.downloadBytes;
            if (need > 0)
                need = std::max<qint64>(0, need - space.held);
            qint64 missing = 0;
            if (!GameSizes::Fits(need, space.free, &missing)) {
                ActionNotice notice;
                notice.kind = ActionNotice::Kind::NoSpace;
                notice.game = game;
                notice.neededBytes = need;
                notice.freeBytes = space.free;
                notice.missingBytes = missing;
                notice.folder = QDir::toNativeSeparators(space.folder);
                tell(notice);
                return;
            }
            ActionQuestion question;
            question.kind = ActionQuestion::Kind::Download;
            question.game = game;
            question.downloadBytes = game.downloadBytes;
            question.freeBytes = space.free;
            question.folder = QDir::toNativeSeparators(space.folder);
            ask(question, [this, game] {
                enqueue(game, DownloadMode::Download);
                showRuns(game.uuid);
            });
        });
}

void GameActions::repair(const GameInfo& game)
{
    if (queued.contains(game.uuid)) {
        showRuns(game.uuid);
        return;
    }
    ActionQuestion question;
    question.kind = ActionQuestion::Kind::Repair;
    question.game = game;
    ask(question, [this, game] {
        enqueue(game, DownloadMode::Repair);
        showRuns(game.uuid);
    });
}

void GameActions::uninstall(const GameInfo& game)
{
    if (guardRun(game, GameAction::Uninstall, [this, game] { uninstall(game); }))
        return;
    // How much the uninstall frees, counted off the GUI thread.
    Async::Run(
        this, [root = GamePaths::RootFolder(game)] { return GameSizes::FolderBytes(root); },
        [this, game](const GameSizes::OnDisk& held) {
            ActionQuestion question;
            question.kind = ActionQuestion::Kind::Uninstall;
            question.game = game;
            question.heldBytes = held.bytes;
            question.heldComplete = held.complete;
            ask(question, [this, game] {
                // Queued since the question was asked: the guard again.
                if (guardRun(game, GameAction::Uninstall, [this, game] { uninstall(game); }) ||
                    uninstalling.contains(game.uuid))
                    return;
                GameLock::Outcome outcome = GameLock::Outcome::Held;
                std::shared_ptr<GameLock> lock = GameLock::Take(game, &outcome);
                if (outcome == GameLock::Outcome::InUse) {
                    ActionNotice notice;
                    notice.kind = ActionNotice::Kind::InUse;
                    notice.game = game;
                    tell(notice);
                    return;
                }
                uninstalling.insert(game.uuid);
                const QString uuid = game.uuid;
                // A game moved elsewhere and linked back goes at the link's
                // target too.
                Async::Run(
                    this,
                    [game, lock] {
                        if (!RemoveGameRoot(game))
                            Log(QStringLiteral("Uninstall of %1 left files behind").arg(game.uuid));
                    },
                    [this, uuid] {
                        uninstalling.remove(uuid);
                        emit filesChanged(uuid);
                        pump();
                    });
            });
        });
}

void GameActions::launch(const GameInfo& game)
{
    if (guardRun(game, GameAction::Launch, [this, game] { launch(game); }))
        return;
    const QString program = QDir::current().absoluteFilePath(GamePaths::ClientProgram(game));
    if (!QFileInfo(program).isFile()) {
        Log(QStringLiteral("Client program missing: ") + program);
        ActionQuestion question;
        question.kind = ActionQuestion::Kind::RepairMissingClient;
        question.game = game;
        question.path = QDir::toNativeSeparators(program);
        // The repair is a run like any other: it waits its turn.
        ask(question, [this, game] {
            enqueue(game, DownloadMode::Repair);
            showRuns(game.uuid);
        });
        return;
    }
    // Another launcher is changing the game's files right now.
    if (GameLock::IsHeld(game)) {
        ActionNotice notice;
        notice.kind = ActionNotice::Kind::InUse;
        notice.game = game;
        tell(notice);
        return;
    }
    auto start = [this, game, program] {
        if (StartGameClient(game)) {
            QCoreApplication::quit();
            return;
        }
        Log(QStringLiteral("Client program could not be started: ") + program);
        ActionNotice notice;
        notice.kind = ActionNotice::Kind::ClientNotStarted;
        notice.game = game;
        notice.path = QDir::toNativeSeparators(program);
        tell(notice);
    };
    if (GamePaths::IsIncomplete(game)) {
        ActionQuestion question;
        question.kind = ActionQuestion::Kind::LaunchUnfinished;
        question.game = game;
        ask(question, start);
        return;
    }
    start();
}

void GameActions::openFolder(const GameInfo& game)
{
    // The game lies in the working directory, where launch, repair and
    // uninstall look for it too.
    const QString folder =
        QDir::toNativeSeparators(QDir::current().absoluteFilePath(GamePaths::GameFolder(game)));
    if (!host || host->openFolder(folder))
        return;
    // Nothing took the folder (no file manager on this desktop): say where
    // it is, so the player can go there by other means.
    ActionNotice notice;
    notice.kind = ActionNotice::Kind::NoFileManager;
    notice.game = game;
    notice.folder = folder;
    tell(notice);
}

void GameActions::runUnattended(const GameInfo& game, DownloadMode mode, bool closeWhenFinished)
{
    GameLock::Outcome outcome = GameLock::Outcome::Held;
    std::shared_ptr<GameLock> lock = GameLock::Take(game, &outcome);
    if (outcome == GameLock::Outcome::InUse || queued.contains(game.uuid)) {
        // Nobody waits at an unattended run: it ends at once. With a player
        // at the window the run waits its turn in the queue.
        if (closeWhenFinished) {
            emit unattendedEnded(game.uuid, Unattended::InUse, QString());
            return;
        }
        enqueue(game, mode);
        showRuns(game.uuid);
        return;
    }
    const QString uuid = game.uuid;
    Async::Run(
        this,
        [game, clearScripts = mode == DownloadMode::Repair, lock] {
            PrepareFolder(game, clearScripts);
        },
        [this, game, mode, closeWhenFinished, uuid, lock] {
            if (!host) {
                emit unattendedEnded(uuid, Unattended::Failed, QString());
                return;
            }
            QPointer<GameActions> self(this);
            host->runDialog(
                game, mode, closeWhenFinished,
                [self, uuid, lock](bool succeeded, const QString& summary) {
                    if (self)
                        emit self->unattendedEnded(
                            uuid, succeeded ? Unattended::Succeeded : Unattended::Failed, summary);
                });
        });
}
