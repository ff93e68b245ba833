/*
 * Runs one query on an SQLite file through a connection that lasts only for the call.
 */
#include "sqlitefile.h"

#include <QFileInfo>
#include <QSqlQuery>
#include <QSqlRecord>

SqliteFile::SqliteFile(const QString& path, Mode mode)
    : handle(path, QStringLiteral("kel_publish"),
             mode == ReadOnly ? SqliteHandle::Mode::ReadOnly : SqliteHandle::Mode::Create,
             SqliteHandle::kNoStepLimit)
{
}

// A missing file, a failed open and a failed query all give the same empty list as a query without
// rows.
QList<QVariantList> ReadRows(const QString& path, const QString& sql)
{
    QList<QVariantList> rows;
    if (!QFileInfo(path).isFile())
        return rows;
    SqliteFile file(path, SqliteFile::ReadOnly);
    if (!file.isOpen())
        return rows;
    // Declared after file, so the query is destroyed before the connection it uses is closed.
    QSqlQuery query(file.database());
    if (query.exec(sql)) {
        while (query.next()) {
            QVariantList row;
            for (int column = 0; column < query.record().count(); ++column)
                row << query.value(column);
            rows << row;
        }
    }
    return rows;
}

// A NULL becomes an empty text, so there is one value for each row.
QStringList ReadColumn(const QString& path, const QString& sql)
{
    QStringList values;
    for (const QVariantList& row : ReadRows(path, sql))
        values << row.value(0).toString();
    return values;
}
