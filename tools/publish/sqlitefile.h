#pragma once

#include <QSqlDatabase>
#include <QString>

// One SQLite file opened under a connection name of its own, closed and
// unregistered when the object goes away.
class SqliteFile
{
public:
    enum Mode
    {
        ReadOnly,
        Create // the file must not exist yet
    };

    SqliteFile(const QString& path, Mode mode);
    ~SqliteFile();
    SqliteFile(const SqliteFile&) = delete;
    SqliteFile& operator=(const SqliteFile&) = delete;

    bool isOpen() const { return db.isOpen(); }
    QString errorString() const;
    QSqlDatabase& database() { return db; }

    // Closes the file now; errorString() tells what went wrong.
    bool close();

private:
    QString connection;
    QSqlDatabase db;
};
