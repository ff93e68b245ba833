#pragma once

#include "library/gameinfo.h"

// Starts the game's client program detached, with no arguments and the
// game's root folder as working directory; both are taken from the working
// directory of the launcher. Returns whether the program was started.
bool StartGameClient(const GameInfo& game);

// Starts the game's client and, only when that succeeded, asks the
// application to quit. A failed start reports nothing and changes nothing.
void LaunchGameClient(const GameInfo& game);
