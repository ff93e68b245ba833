// What the player asks of a game from its tile, and the command line's
// unattended runs: the questions, the guards, and the work that follows.
#include "actions/gameactions.h"

#include "actions/clientlauncher.h"
#include "actions/gamelock.h"
#include "actions/keptfiles.h"
#include "actions/removefolder.h"
#include "base/async.h"
#include "base/programlog.h"
#include "library/gamepaths.h"
#include "library/gamesizes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>

namespace {

void Log(const QString& line)
{
    WriteLog(line.toLocal8Bit().toStdString());
}

} // namespace

void GameActions::ask(const ActionQuestion& question, std::function<void()> yes,
                      std::function<void()> alternative)
{
    // Nobody to ask: nothing that needs a yes is done.
    if (!host)
        return;
    QPointer<GameActions> self(this);
    host->ask(question, [self, yes = std::move(yes),
                         alternative = std::move(alternative)](ActionAnswer answer) {
        if (!self)
            return;
        if (answer == ActionAnswer::Accepted)
            yes();
        else if (answer == ActionAnswer::Alternative && alternative)
            alternative();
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
        } else if (game.installed && game.updateAvailable) {
            // The library publishes another version: the tile's main
            // action brings it (Play from the menu plays what is there).
            enqueue(game, DownloadMode::Patch);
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
    case GameAction::RemoveFiles:
        removeFiles(game);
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
    // counted on the pool. The rule is GameSizes::RoomFor, the one an
    // unattended run checks too.
    // The runs queued before it take their room first: what they still
    // need counts too.
    const bool present = QFileInfo::exists(GamePaths::RootFolder(game));
    const QString root = GamePaths::RootFolder(game);
    Async::Run(
        this,
        [present, root, game, ahead = runsAhead()] {
            qint64 aheadBytes = 0;
            for (const auto& [other, left] : ahead)
                aheadBytes += left >= 0 ? left : GameSizes::StillNeeded(other);
            return GameSizes::RoomFor(game, present ? GameSizes::FolderBytes(root).bytes : 0,
                                      aheadBytes);
        },
        [this, game](const GameSizes::Room& space) {
            if (!space.fits()) {
                ActionNotice notice;
                notice.kind = ActionNotice::Kind::NoSpace;
                notice.game = game;
                notice.neededBytes = space.need;
                notice.aheadBytes = space.ahead;
                notice.freeBytes = space.free;
                notice.missingBytes = space.missing;
                notice.folder = QDir::toNativeSeparators(space.folder);
                tell(notice);
                return;
            }
            ActionQuestion question;
            question.kind = ActionQuestion::Kind::Download;
            question.game = game;
            question.downloadBytes = game.downloadBytes;
            question.aheadBytes = space.ahead;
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
                // A game moved elsewhere and linked back goes at the link's
                // target too.
                removeHeld(game, [game] {
                    if (!RemoveGameRoot(game))
                        Log(QStringLiteral("Uninstall of %1 left files behind").arg(game.uuid));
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
    auto start = [this, game, program] { startClient(game, program); };
    if (GamePaths::IsIncomplete(game)) {
        ActionQuestion question;
        question.kind = ActionQuestion::Kind::LaunchUnfinished;
        question.game = game;
        ask(question, start);
        return;
    }
    if (game.updateAvailable) {
        // The library publishes another version: the player chooses
        // between bringing it first and playing what is there.
        ActionQuestion question;
        question.kind = ActionQuestion::Kind::PlayOutdated;
        question.game = game;
        question.downloadBytes = game.updateBytes;
        ask(
            question,
            [this, game] {
                enqueue(game, DownloadMode::Patch);
                showRuns(game.uuid);
            },
            start);
        return;
    }
    start();
}

void GameActions::startClient(const GameInfo& game, const QString& program)
{
    if (StartGameClient(game)) {
        // Downloads still going or waiting go on while the game runs:
        // the launcher ends, without asking, once none is left.
        if (hasPendingRuns()) {
            connect(this, &GameActions::queueChanged, this, [this] {
                if (!hasPendingRuns())
                    QCoreApplication::quit();
            });
            return;
        }
        QCoreApplication::quit();
        return;
    }
    Log(QStringLiteral("Client program could not be started: ") + program);
    ActionNotice notice;
    notice.kind = ActionNotice::Kind::ClientNotStarted;
    notice.game = game;
    notice.path = QDir::toNativeSeparators(program);
    tell(notice);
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

void GameActions::requestCancel(const QString& uuid)
{
    if (!contains(uuid))
        return;
    const GameInfo queuedGame = game(uuid);
    const DownloadMode runMode = mode(uuid);
    // What arrived so far, counted on the pool: a game folder may hold
    // many files.
    Async::Run(
        this, [queuedGame] { return KeptFiles::Bytes(queuedGame); },
        [this, game = queuedGame, mode = runMode](qint64 kept) {
            if (!contains(game.uuid))
                return; // gone meanwhile
            ActionQuestion question;
            question.kind = ActionQuestion::Kind::CancelRun;
            question.game = game;
            question.mode = mode;
            question.heldBytes = kept;
            ask(
                question, [this, uuid = game.uuid] { cancel(uuid); },
                [this, game] {
                    cancel(game.uuid);
                    removeKept(game);
                });
        });
}

void GameActions::removeFiles(const GameInfo& game)
{
    // Only what runs fetched of a game never installed: an installed game
    // goes by Uninstall.
    if (game.installed)
        return;
    if (guardRun(game, GameAction::RemoveFiles, [this, game] { removeFiles(game); }))
        return;
    Async::Run(
        this, [game] { return KeptFiles::Bytes(game); },
        [this, game](qint64 kept) {
            ActionQuestion question;
            question.kind = ActionQuestion::Kind::RemoveFiles;
            question.game = game;
            question.heldBytes = kept;
            ask(question, [this, game] {
                if (!guardRun(game, GameAction::RemoveFiles, [this, game] { removeFiles(game); }))
                    removeKept(game);
            });
        });
}

void GameActions::removeKept(const GameInfo& game)
{
    afterRunStops(game.uuid, [this, game] {
        if (queued.contains(game.uuid) || uninstalling.contains(game.uuid))
            return; // queued again meanwhile: its run uses them
        removeHeld(game, [game] {
            if (!KeptFiles::Remove(game))
                Log(QStringLiteral("Removing the fetched files of %1 left some behind")
                        .arg(game.uuid));
        });
    });
}

void GameActions::removeHeld(const GameInfo& game, std::function<void()> removal)
{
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
    // On the pool, holding the lock until the files are gone.
    Async::Run(
        this, [removal = std::move(removal), lock] { removal(); },
        [this, uuid] {
            uninstalling.remove(uuid);
            emit filesChanged(uuid);
            pump();
        });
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
