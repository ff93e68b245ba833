#pragma once

#include "base/sqlitehandle.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariantList>

// One SQLite file the publisher reads or writes, under a connection of its
// own that goes away with the object. The files are the publisher's own, so
// its queries are not bounded.
class SqliteFile
{
public:
    enum Mode
    {
        ReadOnly,
        Create // the file must not exist yet
    };

    SqliteFile(const QString& path, Mode mode);
    SqliteFile(const SqliteFile&) = delete;
    SqliteFile& operator=(const SqliteFile&) = delete;

    bool isOpen() const { return handle.isOpen(); }
    QString errorString() const { return handle.errorString(); }
    QSqlDatabase& database() { return handle.database(); }

    // Closes the file now; errorString() tells what went wrong.
    bool close() { return handle.close(); }

private:
    SqliteHandle handle;
};

// Each value of the first column of sql on the database at path; nothing
// when the file is not there or cannot be read.
QStringList ReadColumn(const QString& path, const QString& sql);

// Each row of sql on the database at path, its columns in order; nothing
// when the file is not there or cannot be read.
QList<QVariantList> ReadRows(const QString& path, const QString& sql);
