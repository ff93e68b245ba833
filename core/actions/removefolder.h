#pragma once

#include <QString>

// Removes the folder at path with everything in it. Links are never
// followed: a link inside the folder is deleted as an entry of its own, and
// a path that is itself a link to a folder loses only the link. Entries go
// folders first, then files, each by name (case-sensitive); the first entry
// that cannot be removed stops the removal and leaves it and every later
// entry in place. A missing path, or one that names a file, changes nothing
// and counts as success. Relative paths start from the working directory.
bool RemoveFolder(const QString& path);
