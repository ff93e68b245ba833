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
// be a safe relative path that is not empty and names no "." component
// (a uuid of "." would make the working directory itself the game folder).
bool IsSafeFolderName(const QString& name);

// True when path, relative to the working directory, or one of the folders
// on the way to it is a symbolic link or a junction: what is written there
// would land wherever the link points.
bool PassesThroughLink(const QString& path);

// Both folder names of the game are safe.
bool IsUsable(const GameInfo& game);

QString RootFolder(const GameInfo& game);    // uuid
QString GameFolder(const GameInfo& game);    // uuid/nickname
QString ManifestPath(const GameInfo& game);  // uuid/nickname/patch.db
QString MarkerPath(const GameInfo& game);    // uuid/nickname/game.kel
QString ScriptsFolder(const GameInfo& game); // uuid/nickname/scripts
QString ClientProgram(const GameInfo& game); // uuid/kel_client[.exe]

// Paths below the server's base address.
QString ManifestServerPath(const GameInfo& game); // nickname/patch.db
QString GameFileServerPath(const GameInfo& game, const QString& filepath);

// Local path of a game file listed in the manifest: uuid/nickname/filepath.
QString GameFileLocalPath(const GameInfo& game, const QString& filepath);

// Local path of a client file: uuid/innerPath.
QString ClientFileLocalPath(const GameInfo& game, const QString& innerPath);

} // namespace GamePaths
