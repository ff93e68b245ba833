#pragma once

#include "download/downloaditem.h"
#include "download/localchunks.h"

#include <QString>

#include <atomic>

// MD5 digest of the file's content as 32 lower-case hexadecimal digits, or
// an empty text when the file cannot be read. The file is read in chunks,
// so its size does not bound the memory used.
//
// cancel, when given and set while the file is read, stops the reading; the
// result is then an empty text.
QString fileHash(const QString& path, const std::atomic_bool* cancel = nullptr);

// The verification rule: true when the item's file on disk is good and no
// transfer is needed. A missing file is fetched; an existing editable file
// (only patch runs mark items editable) is kept as it is; any other file is
// good when its digest equals the item's crc, ignoring letter case. When
// the item carries a sha256, that decides instead: the file's SHA-256 must
// equal it (letter case ignored) and the crc is ignored. The size is not
// compared.
// cancel as for fileHash: a cancelled check counts as not verified.
//
// chunks, when given and the item has a chunk index, receives the chunks of
// the file, cut in the same read that hashes it, and of the kept partial
// file when there is one; left empty when the file is good.
bool IsVerified(const DownloadItem& item, const std::atomic_bool* cancel = nullptr,
                LocalChunks* chunks = nullptr);

// The chunks of the file at path, read once; empty when it cannot be read
// or cancel is set while reading. digest, when given, is fed the same bytes.
QList<Chunk> CutFile(const QString& path, const std::atomic_bool* cancel = nullptr,
                     Digest* digest = nullptr);
