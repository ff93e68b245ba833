#include "sqlitefile.h"

#include <QFileInfo>
#include <QSqlQuery>

SqliteFile::SqliteFile(const QString& path, Mode mode)
    : handle(path, QStringLiteral("kel_publish"),
             mode == ReadOnly ? SqliteHandle::Mode::ReadOnly : SqliteHandle::Mode::Create,
             SqliteHandle::kNoStepLimit)
{
}

QStringList ReadColumn(const QString& path, const QString& sql)
{
    QStringList values;
    if (!QFileInfo(path).isFile())
        return values;
    SqliteFile file(path, SqliteFile::ReadOnly);
    if (!file.isOpen())
        return values;
    QSqlQuery query(file.database());
    if (query.exec(sql)) {
        while (query.next())
            values << query.value(0).toString();
    }
    return values;
}
