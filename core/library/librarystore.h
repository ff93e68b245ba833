#pragma once

#include <QString>

// Keeping library.db on disk. The file is replaced only by a library that
// arrived whole and passed its checks: after anything else the copy from
// the last good transfer stays, so installed games stay listed and
// launchable while the server is down.
namespace LibraryStore {

// Name of the library file in the working directory.
inline const char* const LibraryFile = "library.db";

// Replaces path with the content of the file `from`, atomically (a crash
// while writing leaves the old file whole) wherever the folder takes a new
// file. Only when it does not, and path itself is writable, path is
// rewritten in place. Returns true when path now holds the content; logs
// "Failed to save file " and the file name otherwise.
bool StoreFile(const QString& from, const QString& path = QString::fromLatin1(LibraryFile));

} // namespace LibraryStore
