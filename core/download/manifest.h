#pragma once

#include "base/portalsettings.h"
#include "download/downloaditem.h"
#include "library/gameinfo.h"

#include <QList>
#include <QString>

// The game's manifest patch.db: the item that fetches it, and the game
// files it lists. base is the server's base text (no trailing "/" added).
namespace Manifest {

// Start of the name of the SQL connection that exists while a manifest is
// read.
inline constexpr char ConnectionName[] = "patch.db";

// nickname/patch.db from base/nickname/patch.db into uuid/nickname/patch.db,
// with no digest and no size; with pinnedSha256 (see PinnedSha256) only
// the manifest with that SHA-256 is verified or stored, and it is asked for
// as the object of that name first.
DownloadItem ManifestItem(const GameInfo& game, const QString& base,
                          const QString& pinnedSha256 = QString());

// The SHA-256 the verified library names for the game's manifest (its
// `patch_sha256`, in lower case), read through a handle of its own that
// exists only during the call; MissingSha256 when the library has none for
// the game, so that no manifest matches. An unsigned run uses it only when
// it is there.
QString PinnedSha256(const GameInfo& game);

// True when the file at path has the SHA-256 pinnedSha256, letter case
// ignored (as every other digest check).
bool MatchesPin(const QString& path, const QString& pinnedSha256);

// Reads the stored manifest of game and returns one item per file row of
// the running system's platform, in the order the database returns them.
// In a Patch run, files listed in `editable` for the platform are marked
// editable. Rows whose filepath is empty, absolute or has a ".." component
// would not name a file inside the game folder and are left out. A manifest
// that cannot be opened or queried, has no real files table or costs too
// much to read yields no item, and when it exists its reason is logged. The
// file is read through a read-only handle that exists only during the call.
// With pinnedSha256 the stored manifest is read only when it matches the
// pin. Every item carries the row's `sha256` where the manifest has the
// column, which then decides whether its file is good; with signedContent
// the column is required and a row without one gets MissingSha256.
// readable, when given, is set to false when the manifest is missing, does
// not match the pin, or could not be read as a whole: no list of files is
// known then, which a run must report as a failure, not as a game with no
// files.
QList<DownloadItem> ReadGameFiles(const GameInfo& game, const QString& base, DownloadMode mode,
                                  const QString& pinnedSha256 = QString(),
                                  bool signedContent = false, bool* readable = nullptr);

// True when the file at path opens as an SQLite database whose `files` is a
// real table that can be read; otherwise false with the reason in words. A
// received manifest is stored only when it passes, so a cut or garbled
// answer never replaces a good copy. Safe to call from any thread (the
// connection is its own and exists only during the call).
bool CheckFile(const QString& path, QString* reason);

} // namespace Manifest
