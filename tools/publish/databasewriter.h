#pragma once

#include "publishtypes.h"

// Writing the published databases. Each is built under a temporary name
// beside its final place and then renamed over it, so a server serving the
// folder meanwhile hands out either the old or the new file, never half of
// one.
namespace DatabaseWriter {

// library.db: games(title, uuid, nickname, icon, description,
// kel_major_version, kel_minor_version, patch_sha256), clients(name,
// filepath, crc, size, sha256) and meta(serial, published). Launchers that
// know only the first columns read them as before.
bool WriteLibrary(const QString& path, const PublishSource& source, const LibraryStamp& stamp,
                  QString* error);

// The serial of the library at path (its meta table), or 0 when there is
// none.
qint64 ReadSerial(const QString& path);

// nickname/patch.db: files(filepath, crc, size, platform, sha256) with one
// row per file and platform, editable(filepath, platform) likewise.
bool WriteManifest(const QString& path, const GameSource& game, QString* error);

} // namespace DatabaseWriter
