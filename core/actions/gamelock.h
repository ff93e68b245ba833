#pragma once

#include "library/gameinfo.h"

#include <QString>

#include <memory>

// One launcher at a time per game, across processes: every run, uninstall
// and repair holds the game's lock while it touches the game's folder, so
// two launchers on one data folder never write the same files. The lock is
// advisory and belongs to the open file, not to its name: the system lets
// go of it when the holder ends in any way, so a launcher that was killed
// never blocks the next one. A lock that is let go of normally also takes
// its file away.
class GameLock
{
public:
    enum class Outcome
    {
        Held,   // this launcher holds the game now
        InUse,  // another launcher (or another action of this one) holds it
        Failed, // the lock file cannot be made (a read-only folder, say)
    };

    // Takes the lock of game at once, without waiting. Null unless the
    // outcome is Held; outcome, when given, receives it.
    static std::unique_ptr<GameLock> Take(const GameInfo& game, Outcome* outcome = nullptr);

    // Whether some launcher (this one included) holds game's lock now: it
    // is taken and let go of at once. A lock file that cannot be made counts
    // as not held.
    static bool IsHeld(const GameInfo& game);

    ~GameLock(); // lets go of the lock
    GameLock(const GameLock&) = delete;
    GameLock& operator=(const GameLock&) = delete;

private:
    struct Held;
    explicit GameLock(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held;
};
