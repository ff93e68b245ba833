#pragma once

#include "library/gameinfo.h"

#include <QString>

// Every path of a game on disk and on the server is derived here, so no
// other code joins uuid, nickname and file names by hand. Local paths are
// relative to the working directory.
namespace GamePaths {

// True when a relative path stays below the folder it is joined to: not
// absolute, not drive-qualified, no ".." component (with "/" or "\" as
// separator, since a Windows build treats both as one) and no NUL.
bool IsSafeRelativePath(const QString& path);

// A uuid or nickname becomes a folder that uninstall removes whole: it must
// be one plain path component, safe on its own (not empty, not "." or
// "..", no "/" or backslash, no control character or NUL, not drive-qualified).
// A uuid "nest/alpha" would otherwise put one game inside the folder of the
// game "nest", and uninstalling it would take the other's files.
bool IsSafeFolderName(const QString& name);

// Links and the game's folders. The folders on the player's own disk are
// the player's: a game moved elsewhere and linked back, at its uuid folder
// or at its game folder (or anywhere above them), is followed for every
// action as if the folder were there. Below them the server's rows decide
// the paths, and a link there, which no row can create, would carry a write
// to wherever it points: such a write is refused.

// Why writing path (relative to the working directory) would pass through
// a link below the followed folder: "<folder> is a link ...". Empty when no
// link lies on the way. followed is path's own first component or a longer
// prefix of it; a link at it or above it is followed.
QString LinkOnTheWay(const QString& path, const QString& followed);

// A link below the uuid folder (path's first component) lies on the way to
// path. Right for the files of a game's root folder, such as its client.
bool PassesThroughLink(const QString& path);

// A link on the way to path that the player did not make: below the game
// folder for a path inside it, below the uuid folder otherwise. reason, when
// given, receives LinkOnTheWay's words.
bool PassesThroughLink(const GameInfo& game, const QString& path, QString* reason = nullptr);

// Both folder names of the game are safe.
bool IsUsable(const GameInfo& game);

QString RootFolder(const GameInfo& game);    // uuid
QString GameFolder(const GameInfo& game);    // uuid/nickname
QString ManifestPath(const GameInfo& game);  // uuid/nickname/patch.db
QString MarkerPath(const GameInfo& game);    // uuid/nickname/game.kel
QString ScriptsFolder(const GameInfo& game); // uuid/nickname/scripts
QString ClientProgram(const GameInfo& game); // uuid/kel_client[.exe]

// Present while a download, patch or repair run of the game has not ended
// well: uuid/kel_run.incomplete. A run makes it before it changes any file
// and removes it only once every file, the marker last, is in place, so a
// game whose run was cut off is never taken for a whole one.
QString IncompletePath(const GameInfo& game);
bool IsIncomplete(const GameInfo& game);

// The lock a launcher holds while it changes the game's files (GameLock):
// <uuid>.kellock beside the uuid folder, which an uninstall removes whole.
QString LockPath(const GameInfo& game);

// Paths below the server's base address.
// Content named by its SHA-256 (lower-case hex): objects/<first two hex
// digits>/<sha256>. Immutable: the name fixes the bytes, so any mirror or
// cache may serve it and keep it for good.
QString ObjectServerPath(const QString& sha256);
QString ManifestServerPath(const GameInfo& game); // nickname/patch.db
QString GameFileServerPath(const GameInfo& game, const QString& filepath);

// Local path of a game file listed in the manifest: uuid/nickname/filepath.
QString GameFileLocalPath(const GameInfo& game, const QString& filepath);

// Local path of a client file: uuid/innerPath.
QString ClientFileLocalPath(const GameInfo& game, const QString& innerPath);

} // namespace GamePaths
