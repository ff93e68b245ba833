#pragma once

#include "download/downloaditem.h"

#include <atomic>

// The verification rule: true when the item's file on disk is good and no
// transfer is needed. A missing file is fetched; an existing editable file
// (only patch runs mark items editable) is kept as it is; any other file is
// good when its MD5 equals the item's crc, ignoring letter case. When the
// item carries a sha256, that decides instead: the file's SHA-256 must
// equal it (letter case ignored) and the crc is ignored. The size is not
// compared.
// cancel, when given and set while the file is read, stops the reading; a
// cancelled check counts as not verified.
bool IsVerified(const DownloadItem& item, const std::atomic_bool* cancel = nullptr);
