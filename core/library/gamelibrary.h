#pragma once

#include "library/gameinfo.h"

#include <QList>
#include <QMap>
#include <QString>

// Reading the game library and deciding which games are installed. Needs no
// widget, so the window's list builder only turns the result into tiles.
namespace GameLibrary {

// Names of the SQL connections on library.db and on one game's marker.
// Each reader opens its own read-only handle (base/sqlitehandle.h), whose
// connection name starts with one of these and exists only while it reads.
inline const char* const LibraryConnection = "GAME_LIBRARY";
inline const char* const MarkerConnection = "GAME";

// Every row of the games table of the library file, keyed by uuid: a later
// row with the same uuid replaces the earlier one. A library that cannot be
// read (no file, not SQLite, no real games table, missing columns, a query
// that costs too much) gives an empty map; when the file exists the reason
// is logged. installed is left false.
QMap<QString, GameInfo> ReadGames(const QString& libraryPath);

// True when the game folder holds a game.kel whose first settings row names
// this game's uuid, letter case ignored. The marker is read through a
// handle of its own, gone again before this returns; a marker that exists
// but cannot be read is logged with its reason.
bool IsInstalled(const GameInfo& game);

// The games of the working directory's library.db to show, in ascending
// uuid order, with installed decided: ReadGames, minus the rows whose uuid
// or nickname would name a folder outside the working directory.
QList<GameInfo> BuildGameList();

} // namespace GameLibrary
