#pragma once

#include "download/downloaditem.h"

#include <QString>

// MD5 digest of the file's content as 32 lower-case hexadecimal digits, or
// an empty text when the file cannot be read. The file is read in chunks,
// so its size does not bound the memory used.
QString fileHash(const QString& path);

// The verification rule: true when the item's file on disk is good and no
// transfer is needed. A missing file is fetched; an existing editable file
// (only patch runs mark items editable) is kept as it is; any other file is
// good when its digest equals the item's crc, ignoring letter case. When
// the item carries a sha256, that decides instead: the file's SHA-256 must
// equal it (letter case ignored) and the crc is ignored. The size is not
// compared.
bool IsVerified(const DownloadItem& item);
