#pragma once

#include "library/gameinfo.h"

#include <QHash>
#include <QString>

class SqliteHandle;

// Whether an installed game has an update waiting: the library names, for
// each game, the SHA-256 of the manifest it publishes now; a republish
// changes it, while the game's folder keeps the manifest its last run
// brought. Needs no server.
namespace GameUpdate {

// The pin of each game of the library, by uuid, in lower case; a library
// without them (older publishers) gives none.
QHash<QString, QString> ReadPins(SqliteHandle& library);

// The game is installed and its stored manifest is not the one pinned.
// Reads the manifest (a small file): off the GUI thread for many games.
bool Available(const GameInfo& game);

} // namespace GameUpdate
