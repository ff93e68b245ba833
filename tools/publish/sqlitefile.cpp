#include "sqlitefile.h"

#include <QAtomicInt>
#include <QFileInfo>
#include <QSqlError>

namespace {
QAtomicInt counter;
}

SqliteFile::SqliteFile(const QString& path, Mode mode)
    : connection(QStringLiteral("kel_publish_%1").arg(counter.fetchAndAddRelaxed(1)))
{
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    db.setDatabaseName(path);
    if (mode == ReadOnly) {
        // A missing file would otherwise be created empty.
        if (!QFileInfo(path).isFile())
            return;
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    } else if (QFileInfo::exists(path)) {
        return;
    }
    db.open();
}

SqliteFile::~SqliteFile()
{
    close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection);
}

QString SqliteFile::errorString() const
{
    const QString text = db.lastError().text();
    return text.isEmpty() ? QStringLiteral("cannot open %1").arg(db.databaseName()) : text;
}

bool SqliteFile::close()
{
    if (db.isOpen())
        db.close();
    return db.lastError().type() == QSqlError::NoError;
}
