/*
 * Builds SQLite databases and plain files as test fixtures. The writers of fixed tables turn their
 * rows into Table values and hand them to WriteTables, which like WriteSql and WriteLogged works
 * inside WithNewDatabase; that opens a fresh file under a connection name of its own and drops the
 * connection afterwards. SQL goes through Exec, where a failure ends the process by qFatal, so no
 * test goes on with a half-made database.
 */
#include "support/testdb.h"

#include <QImage>

#include <QBuffer>

#include <QAtomicInt>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

namespace TestDb {

namespace {

// One table to create and fill; each row must hold its values in the order of the CREATE TABLE
// columns, as the INSERT names none.
struct Table
{
    QString create; // CREATE TABLE statement
    QString insert; // INSERT with one "?" per value
    QList<QVariantList> rows;
};

QString NewConnectionName()
{
    // Qt replaces a connection whose name is added again, so the counter gives TestDb-0, TestDb-1
    // and so on, whichever thread asks.
    static QAtomicInt counter;
    return QStringLiteral("TestDb-%1").arg(counter.fetchAndAddRelaxed(1));
}

// Creates path anew and runs body on an open connection; the connection is
// unregistered again before returning, so tests never see it.
template <typename Body> void WithNewDatabase(const QString& path, Body body)
{
    // An old file would still hold its tables, and CREATE TABLE would fail on them.
    QFile::remove(path);
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        qFatal("TestDb: cannot create folder %s", qPrintable(folder));
    const QString name = NewConnectionName();
    {
        // The inner block destroys this handle before removeDatabase(), which warns and leaves
        // queries broken when a handle is still alive.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open())
            qFatal("TestDb: cannot open %s: %s", qPrintable(path),
                   qPrintable(db.lastError().text()));
        body(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

void Exec(QSqlDatabase& db, const QString& sql, const QVariantList& values = {})
{
    QSqlQuery query(db);
    if (!query.prepare(sql))
        qFatal("TestDb: %s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i)); // QVariant() binds NULL
    if (!query.exec())
        qFatal("TestDb: %s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
}

void WriteTables(const QString& path, const QList<Table>& tables)
{
    WithNewDatabase(path, [&](QSqlDatabase& db) {
        // One transaction for all tables spares SQLite a commit to disk for every inserted row.
        db.transaction();
        for (const Table& table : tables) {
            Exec(db, table.create);
            for (const QVariantList& row : table.rows)
                Exec(db, table.insert, row);
        }
        db.commit();
    });
}

} // namespace

void WriteLibrary(const QString& path, const QList<GameRow>& games, const QList<ClientRow>& clients)
{
    Table gameTable{QStringLiteral("CREATE TABLE games (title TEXT, uuid TEXT, nickname TEXT, "
                                   "icon BLOB, description BLOB, kel_major_version INTEGER, "
                                   "kel_minor_version INTEGER)"),
                    QStringLiteral("INSERT INTO games VALUES (?, ?, ?, ?, ?, ?, ?)"),
                    {}};
    for (const GameRow& g : games)
        gameTable.rows.append(
            {g.title, g.uuid, g.nickname, g.icon, g.description, g.major, g.minor});
    Table clientTable{QStringLiteral("CREATE TABLE clients (name TEXT, filepath TEXT, crc TEXT, "
                                     "size INTEGER)"),
                      QStringLiteral("INSERT INTO clients VALUES (?, ?, ?, ?)"),
                      {}};
    for (const ClientRow& c : clients)
        clientTable.rows.append({c.name, c.filepath, c.crc, c.size});
    WriteTables(path, {gameTable, clientTable});
}

void WriteMarker(const QString& path, const QList<QVariant>& uuids)
{
    Table settings{QStringLiteral("CREATE TABLE settings (uuid TEXT)"),
                   QStringLiteral("INSERT INTO settings VALUES (?)"),
                   {}};
    for (const QVariant& uuid : uuids)
        settings.rows.append({uuid});
    WriteTables(path, {settings});
}

void WriteManifest(const QString& path, const QList<FileRow>& files,
                   const QList<EditableRow>& editable)
{
    Table fileTable{QStringLiteral("CREATE TABLE files (filepath TEXT, crc TEXT, size INTEGER, "
                                   "platform INTEGER)"),
                    QStringLiteral("INSERT INTO files VALUES (?, ?, ?, ?)"),
                    {}};
    for (const FileRow& f : files)
        fileTable.rows.append({f.filepath, f.crc, f.size, f.platform});
    Table editableTable{QStringLiteral("CREATE TABLE editable (filepath TEXT, platform INTEGER)"),
                        QStringLiteral("INSERT INTO editable VALUES (?, ?)"),
                        {}};
    for (const EditableRow& e : editable)
        editableTable.rows.append({e.filepath, e.platform});
    WriteTables(path, {fileTable, editableTable});
}

void WriteSql(const QString& path, const QStringList& statements)
{
    // No transaction here, unlike WriteTables: each statement commits by itself unless the list
    // opens one.
    WithNewDatabase(path, [&](QSqlDatabase& db) {
        for (const QString& statement : statements)
            Exec(db, statement);
    });
}

GameInfo Game(const QString& uuid)
{
    // Fields not set here keep the defaults of GameInfo. The nickname is also the first part of
    // the path on the test server, as in nick/patch.db.
    GameInfo game;
    game.title = QStringLiteral("Game");
    game.uuid = uuid;
    game.nickname = QStringLiteral("nick");
    return game;
}

void WriteLogged(const QString& path, const QStringList& statements)
{
    // Built under another name, so that closing the connection changes only the source and not the
    // copies left for the test.
    const QString source = path + QStringLiteral(".source");
    WithNewDatabase(source, [&](QSqlDatabase& db) {
        Exec(db, QStringLiteral("PRAGMA journal_mode=WAL"));
        // By default SQLite checkpoints once the log reaches 1000 pages; 0 turns that off, so long
        // statement lists stay in the log too.
        Exec(db, QStringLiteral("PRAGMA wal_autocheckpoint=0"));
        for (const QString& statement : statements)
            Exec(db, statement);
        // Copied while the connection is open: closing would move the log
        // into the file.
        for (const QString& suffix : {QString(), QStringLiteral("-wal")}) {
            // QFile::copy() does not overwrite, so an earlier copy has to go first.
            QFile::remove(path + suffix);
            if (!QFile::copy(source + suffix, path + suffix))
                qFatal("TestDb: cannot copy %s", qPrintable(source + suffix));
        }
    });
    QFile::remove(source);
}

QString Md5(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

void WriteFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A short write counts as a failure, just like a file that does not open.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        qFatal("TestDb: cannot write %s", qPrintable(path));
}

QByteArray PngIcon(int side)
{
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray png;
    // The buffer writes straight into png, so the array holds the encoded image once save()
    // returns.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

QByteArray ReadFile(const QString& path, const QByteArray& whenMissing)
{
    QFile file(path);
    // An empty file gives an empty array, not whenMissing, so the two cases stay apart.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : whenMissing;
}

} // namespace TestDb
