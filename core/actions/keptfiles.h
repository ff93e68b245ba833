#pragma once

#include "library/gameinfo.h"

#include <QtGlobal>

// What runs of a game fetched and left on disk without finishing it: the
// bytes a cancelled run may keep for later, or remove. For a game that is
// not installed that is its whole folder (every file in it came from its
// runs); for an installed one only the partial files an update or a repair
// left beside the files in use. Both walk the game's folder: call them off
// the GUI thread.
namespace KeptFiles {

qint64 Bytes(const GameInfo& game);

// Removes them: the uuid folder of a game not installed, the partial files
// of an installed one. Call it with the game's lock held and no run going.
// False when something stayed.
bool Remove(const GameInfo& game);

} // namespace KeptFiles
