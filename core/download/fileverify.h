#pragma once

#include "download/downloaditem.h"
#include "download/localchunks.h"

#include <QFile>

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
//
// index, when given, is the item's chunk index (fetched and checked against
// the digest that names it): the file is then checked by its chunks
// instead (IndexCheck), which takes every core, and a file that differs is
// cut only where its chunks are not in place. A file that cannot be read
// to its end that way is checked as without an index.
bool IsVerified(const DownloadItem& item, const std::atomic_bool* cancel = nullptr,
                LocalChunks* chunks = nullptr, const QList<Chunk>* index = nullptr);

// The chunks of the file at path, read once; empty when it cannot be read
// or cancel is set while reading. digest, when given, is fed the same bytes;
// stamp, when given, receives the file's stamp taken before the first read.
QList<Chunk> CutFile(const QString& path, const std::atomic_bool* cancel = nullptr,
                     Digest* digest = nullptr, FileStamp* stamp = nullptr);

// The chunks of the bytes of an open file from offset from up to to (or its
// end), cut as a stream of their own that starts at from, appended to
// chunks with the file's offsets; digest, when given, is fed the same bytes.
// False when reading fails or cancel is set.
bool CutRange(QFile& file, quint64 from, quint64 to, QList<Chunk>* chunks,
              const std::atomic_bool* cancel = nullptr, Digest* digest = nullptr);
