#pragma once

#include "library/gameinfo.h"

#include <QList>
#include <QMap>
#include <QString>

// Reading the game library and deciding which games are installed. Needs no
// widget, so the window's list builder only turns the result into tiles.
namespace GameLibrary {

// Name of the SQL connection on library.db, registered by the main window.
inline const char* const LibraryConnection = "GAME_LIBRARY";

// Name of the connection on one game's marker while it is checked.
inline const char* const MarkerConnection = "GAME";

// Every row of the games table of the library behind connectionName, keyed
// by uuid: a later row with the same uuid replaces the earlier one. A
// library that cannot be read (no file, not SQLite, no games table, missing
// columns) gives an empty map. installed is left false.
QMap<QString, GameInfo> ReadGames(const QString& connectionName);

// True when the game folder holds a game.kel whose first settings row names
// this game's uuid, letter case ignored. The marker is opened under the
// connection "GAME", which is removed again before this returns.
bool IsInstalled(const GameInfo& game);

// The games to show, in ascending uuid order, with installed decided:
// ReadGames, minus the rows whose uuid or nickname would name a folder
// outside the working directory.
QList<GameInfo> BuildGameList(const QString& connectionName);

} // namespace GameLibrary
