#pragma once

#include <QString>

// game.kel: the marker by which the launcher counts a game as installed,
// a SQLite file with a table settings(uuid).
namespace MarkerFile {

// Writes a new marker naming uuid at path (which must not exist). The same
// uuid always gives the same bytes, so republishing leaves it unchanged.
bool Write(const QString& path, const QString& uuid, QString* error);

// The uuid of the first settings row, or an empty text when the file is no
// readable marker.
QString ReadUuid(const QString& path);

} // namespace MarkerFile
