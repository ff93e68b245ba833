#pragma once

#include "library/gameinfo.h"

#include <QHash>
#include <QList>
#include <QString>

class SqliteHandle;

// How much a game costs: the bytes a download fetches (read from the
// library) and the bytes an installed game holds on disk. Needs no widget;
// the list builder and the tiles' questions use it.
namespace GameSizes {

// The largest size a game or one of its parts may have: 1 PiB, far beyond
// any disk a player has. A larger or negative size in the library is no
// size (unknown), and sums stop at it instead of overflowing.
constexpr qint64 kMaxBytes = qint64(1) << 50;

// Bytes to fetch for each game of the library at libraryPath, keyed by uuid,
// for the platform this launcher runs on: the game's row of the table
// game_sizes (uuid, platform, bytes) plus the sizes of the `clients` rows
// of the game's client build. A game without a usable row is absent
// (unknown size, shown as nothing), and so is every game of a library
// without the table, as older publishers wrote them.
QHash<QString, qint64> Read(const QString& libraryPath);
// The same through a handle already open on the library: the list builder
// reads the games and their sizes through one handle (GameLibrary::ReadGames).
QHash<QString, qint64> Read(SqliteHandle& library);

// A walk over a folder that stops after this many entries: a game folder
// holds some thousands, and a bounded walk keeps a question from waiting
// on a folder the player filled with millions.
constexpr int kMaxWalkedEntries = 2'000'000;

struct OnDisk
{
    qint64 bytes = 0;     // sum of the sizes of the regular files found
    bool complete = true; // false when the walk stopped at its bound
};

// The bytes of the files below folder (the folder itself followed when it
// is a link the player made, links below it counted as links, not as what
// they point to). A missing folder holds 0 bytes. Slow for large folders:
// call it off the GUI thread.
OnDisk FolderBytes(const QString& folder, int maxEntries = kMaxWalkedEntries);

// Whether need bytes fit in free bytes; missing, when given, receives how
// many more bytes would be needed (0 when they fit). Unknown sizes (< 0)
// always fit: nothing is refused on a guess.
bool Fits(qint64 need, qint64 free, qint64* missing = nullptr);

// The folder a game's files go to: its uuid folder when it exists (the
// player may have linked it to another disk), the working folder before.
QString TargetFolder(const GameInfo& game);

// Whether a download of a game fits where it goes: the rule the window
// asks the player by and an unattended run stops by.
struct Room
{
    qint64 need = -1;   // the download size less what is already there; -1 unknown
    qint64 ahead = 0;   // what the runs queued before it still need
    qint64 free = -1;   // free bytes in folder; -1 unknown
    qint64 missing = 0; // of need and ahead together
    QString folder;
    bool fits() const { return missing == 0; }
};
// onDisk: what the game's uuid folder holds now (FolderBytes, measured off
// the GUI thread by the caller); what is already there need not come again.
// ahead: what the runs that go before this one still have to write (they
// take their room first).
Room RoomFor(const GameInfo& game, qint64 onDisk, qint64 ahead = 0);

// What a run of game still has to write, from what its folder holds now
// (FolderBytes: off the GUI thread); 0 when the library gives no size.
qint64 StillNeeded(const GameInfo& game);

} // namespace GameSizes
