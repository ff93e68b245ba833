#pragma once

#include "download/downloaditem.h"
#include "download/itemoutcome.h"
#include "library/gameinfo.h"

#include <QString>

#include <atomic>

// Files of one run that hold the same bytes (a game ships the same sound or
// texture under many names) cost one transfer: the first is fetched, the
// others are copied from it on the disk once it is in place, and each copy
// is checked against its own row's digest just as a fetched file is.
namespace SameContent {

// What a row promises its content to be, as a key equal for rows with the
// same content: the SHA-256 the signed library names, or else the MD5 and
// the size. Empty for a row that promises nothing to compare (no digest, a
// signed row that lacks its SHA-256, an editable file kept as the player
// left it).
QString Key(const DownloadItem& item);

struct Copied
{
    ItemOutcome outcome = ItemOutcome::Stored;
    QString reason;
};

// Copies the file at from to item's place through a partial file that
// replaces the target only when its digest is the one the row names (the
// same rule and the same care about links as a transfer). cancel, when set
// while copying, stops it.
Copied Copy(const GameInfo& game, const QString& from, const DownloadItem& item,
            const std::atomic_bool* cancel);

} // namespace SameContent
