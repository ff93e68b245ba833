#pragma once

#include "download/downloaditem.h"
#include "library/gameinfo.h"

#include <QList>
#include <QString>

// The engine client build a game needs, read from the library's `games`
// and `clients` tables, as download items that unpack into the game's
// uuid folder.
namespace ClientItems {

// "client_<platform name>_<major>_<minor>" (GamePaths::ClientName).
QString ClientName(int platform, quint64 major, quint64 minor);

// The part of filepath after the first occurrence of clientName and the one
// character that follows it; empty when filepath does not contain it.
QString InnerPath(const QString& filepath, const QString& clientName);

// The item for one `clients` row; false when the row is left out: its
// filepath does not contain the client name, or its inner path is empty,
// absolute or has a ".." component (it would not name a file inside the
// game's uuid folder).
bool MakeItem(const GameInfo& game, const QString& base, const QString& clientName,
              const QString& filepath, const QString& crc, quint64 size, DownloadItem* item);

// The files of the client build of the game, for the running system, from
// the working directory's library.db, read through a handle of its own.
// Nothing when the library, a real games or clients table, a query or the
// game's row is missing; a library that exists but cannot be read is logged
// with its reason. Each item carries the row's `sha256` where the library
// has the column, which then decides whether its file is good. With
// signedContent (a public key is configured) the column is required (a
// library without it gives nothing) and an empty one is MissingSha256.
QList<DownloadItem> ReadClientItems(const GameInfo& game, const QString& base,
                                    bool signedContent = false);

} // namespace ClientItems
