#pragma once

#include <QString>

// The digests of a file's content from one reading: its MD5 as 32
// lower-case hexadecimal digits and, when sha256 is given, its SHA-256.
// Returns false and sets error when the file cannot be read whole.
bool FileDigests(const QString& path, QString* md5, qint64* size, QString* error,
                 QString* sha256 = nullptr);
