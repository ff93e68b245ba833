#pragma once

#include "library/gameinfo.h"

#include <QString>

// Removes the folder at path with everything in it. Links are never
// followed: a link inside the folder is deleted as an entry of its own, and
// a path that is itself a link to a folder loses only the link. Entries go
// folders first, then files, each by name (case-sensitive); the first entry
// that cannot be removed stops the removal and leaves it and every later
// entry in place. A missing path, or one that names a file, changes nothing
// and counts as success. Relative paths start from the working directory.
bool RemoveFolder(const QString& path);

// Uninstall of game: RemoveFolder on its uuid folder, except that a link at
// the uuid folder or at the game folder is the player's (a game moved to
// another disk and linked back). There the game's files at the link's
// target are removed, then the target folder and the link itself. A link
// anywhere else in the tree is deleted as an entry, never followed.
bool RemoveGameRoot(const GameInfo& game);
