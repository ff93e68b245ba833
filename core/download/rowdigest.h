#pragma once

#include <QString>
#include <QVariant>

class SqliteHandle;

// The SHA-256 a library or manifest row names for its file, and whether a
// file can be asked for by it.
namespace RowDigest {

// True when table has a column of that name (letter case ignored, as
// SQLite looks names up). Trees published before the SHA-256 columns
// existed lack them.
bool HasColumn(SqliteHandle& handle, const QString& table, const QString& column);

// The row's SHA-256 in lower case. An empty value is MissingSha256 when the
// content is signed (the row should name one: no file matches it) and empty
// otherwise (the MD5 decides, as for trees without the column).
QString Read(const QVariant& value, bool signedContent);

// True when sha256 is 64 hexadecimal digits: the file is also published as
// the object of that name.
bool NamesObject(const QString& sha256);

} // namespace RowDigest
