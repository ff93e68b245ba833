#pragma once

#include "publishtypes.h"

// Writing the published databases. Each is built under a temporary name
// beside its final place and then renamed over it, so a server serving the
// folder meanwhile hands out either the old or the new file, never half of
// one.
namespace DatabaseWriter {

// library.db: games(title, uuid, nickname, icon, description,
// kel_major_version, kel_minor_version) and clients(name, filepath, crc, size).
bool WriteLibrary(const QString& path, const PublishSource& source, QString* error);

// nickname/patch.db: files(filepath, crc, size, platform) with one row per
// file and platform, editable(filepath, platform) likewise.
bool WriteManifest(const QString& path, const GameSource& game, QString* error);

} // namespace DatabaseWriter
