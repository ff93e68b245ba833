#pragma once

#include "library/gameinfo.h"

#include <QList>
#include <QMap>
#include <QString>

#include <memory>

class SqliteHandle;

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
// is logged. installed is left false; downloadBytes is what
// GameSizes::Read finds, read through the same handle. Texts and icons equal to those of
// the record with the same uuid in previous (the last reading) share its
// memory.
QMap<QString, GameInfo> ReadGames(const QString& libraryPath, const QList<GameInfo>& previous = {});

// The installed test, for one game after another in one thread: true when
// the game folder holds a game.kel whose first settings row names the
// game's uuid, letter case ignored. A marker that exists but cannot be read
// is logged with its reason. The marker is read whole into memory and
// queried there (the answer is the file's); a large one, or one whose
// newest pages may lie in a log beside it, is opened as a file.
class MarkerReader
{
public:
    MarkerReader();
    ~MarkerReader();
    MarkerReader(const MarkerReader&) = delete;
    MarkerReader& operator=(const MarkerReader&) = delete;

    bool namesGame(const GameInfo& game);

private:
    std::unique_ptr<SqliteHandle> memory;
};

// The installed test for one game, with a reader of its own.
bool IsInstalled(const GameInfo& game);

// Threads MarkInstalled reads markers on.
constexpr int kMarkerThreads = 4;

// Decides installed for every game, on a few threads at once.
void MarkInstalled(QList<GameInfo>& games);

// The games of the working directory's library.db to show, in ascending
// uuid order, with installed decided: ReadGames, minus the rows whose uuid
// or nickname would name a folder outside the working directory.
QList<GameInfo> BuildGameList(const QList<GameInfo>& previous = {});

} // namespace GameLibrary
