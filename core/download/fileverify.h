#pragma once

#include "download/downloaditem.h"
#include "download/localchunks.h"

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
//
// chunks, when given and the item has a chunk index, receives the chunks of
// a file that is not good and of the kept partial file when there is one;
// left empty when the file is good. The file is hashed first and cut only
// when it differs, so an intact file costs one hash of its bytes.
bool IsVerified(const DownloadItem& item, const std::atomic_bool* cancel = nullptr,
                LocalChunks* chunks = nullptr);

// The chunks of the file at path, read once; empty when it cannot be read
// or cancel is set while reading. digest, when given, is fed the same bytes;
// stamp, when given, receives the file's stamp taken before the first read.
QList<Chunk> CutFile(const QString& path, const std::atomic_bool* cancel = nullptr,
                     Digest* digest = nullptr, FileStamp* stamp = nullptr);
