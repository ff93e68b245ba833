/*
 * Reads the SHA-256 that a database row gives for a file and judges whether it can serve as an
 * object's name. HasColumn() tells whether the table has the column at all, Read() normalises the
 * value, and NamesObject() tests its form only.
 */
#include "download/rowdigest.h"

#include "base/sqlitehandle.h"
#include "download/downloaditem.h"

#include <QSqlQuery>

namespace RowDigest {

bool HasColumn(SqliteHandle& handle, const QString& table, const QString& column)
{
    if (!handle.isOpen())
        return false;
    // The table name cannot be bound; only our own fixed names come here.
    QSqlQuery query(handle.database());
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("PRAGMA table_info(\"%1\")").arg(table)))
        return false;
    bool found = false;
    // Column 1 of table_info is the column's name; an unknown table yields no rows and so false.
    while (!found && query.next())
        found = query.value(1).toString().compare(column, Qt::CaseInsensitive) == 0;
    query.finish();
    return found;
}

QString Read(const QVariant& value, bool signedContent)
{
    const QString digest = value.toString().trimmed().toLower();
    if (digest.isEmpty() && signedContent)
        return MissingSha256;
    return digest;
}

bool NamesObject(const QString& sha256)
{
    if (sha256.size() != 64)
        return false;
    for (const QChar c : sha256) {
        // toLatin1() gives 0 for a character outside Latin-1, which fails the test below.
        const char l = c.toLatin1();
        if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f') || (l >= 'A' && l <= 'F')))
            return false;
    }
    return true;
}

} // namespace RowDigest
