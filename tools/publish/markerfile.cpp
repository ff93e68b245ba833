/*
 * Writes and reads the one-row SQLite file that names a game's uuid; Write reports failures
 * through *error, while ReadUuid answers them with an empty text.
 */
#include "markerfile.h"

#include "sqlitefile.h"

#include <QSqlError>
#include <QSqlQuery>

namespace MarkerFile {

bool Write(const QString& path, const QString& uuid, QString* error)
{
    SqliteFile file(path, SqliteFile::Create);
    if (!file.isOpen()) {
        *error = file.errorString();
        return false;
    }
    QSqlQuery query(file.database());
    if (!query.exec(QStringLiteral("CREATE TABLE settings (uuid TEXT)")) ||
        !query.prepare(QStringLiteral("INSERT INTO settings (uuid) VALUES (?)"))) {
        *error = query.lastError().text();
        return false;
    }
    query.addBindValue(uuid);
    if (!query.exec()) {
        *error = query.lastError().text();
        return false;
    }
    // Releases the statement first, since one still active can keep SQLite from closing the
    // database.
    query.finish();
    // Closing can fail too, so the marker counts as written only after this succeeds.
    if (!file.close()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

QString ReadUuid(const QString& path)
{
    SqliteFile file(path, SqliteFile::ReadOnly);
    if (!file.isOpen())
        return QString();
    QSqlQuery query(file.database());
    // A missing table and a table without rows end the same way, as an empty text.
    if (!query.exec(QStringLiteral("SELECT uuid FROM settings")) || !query.next())
        return QString();
    return query.value(0).toString();
}

} // namespace MarkerFile
