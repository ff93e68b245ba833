#pragma once

#include <QByteArray>
#include <QString>

// Keeping library.db on disk. The file is replaced only by a transfer that
// delivered the whole published library: after a failed one the copy from
// the last good transfer stays, so installed games stay listed and
// launchable while the server is down.
namespace LibraryStore {

// Name of the library file in the working directory.
inline const char* const LibraryFile = "library.db";

// When transferSucceeded, replaces path with body atomically (a crash while
// writing leaves the old file whole) and returns true. Logs "Failed to save
// file " and the file name when it cannot be written. A failed transfer
// leaves the file as it is and returns false.
bool StoreLibrary(const QByteArray& body, bool transferSucceeded,
                  const QString& path = QString::fromLatin1(LibraryFile));

} // namespace LibraryStore
