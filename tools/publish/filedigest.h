#pragma once

#include <QString>

// MD5 of a file's content, read in pieces, as 32 lower-case hexadecimal
// digits, and, when sha256 is given, its SHA-256 from the same reading.
// Returns false and sets error when the file cannot be read whole.
bool FileMd5(const QString& path, QString* md5, qint64* size, QString* error,
             QString* sha256 = nullptr);
