/*
 * Builds SQLite databases, one for the library of games and clients and one manifest per game, and
 * reads a serial and chunk indexes back from earlier ones. Both writers pass a schema and a fill
 * callback to one helper, which runs them in a single transaction on a temporary file and moves it
 * into place once commit and close have succeeded. Rows go through one insert helper, and the
 * first failure travels back through the callback as false and ends up as the error text. The
 * readers answer with zero or an empty hash when there is nothing to read.
 */
#include "databasewriter.h"

#include "replacefile.h"
#include "sqlitefile.h"

#include "download/compressedform.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <functional>

namespace DatabaseWriter {

namespace {

// Runs fill inside one transaction on a new file at a temporary name, then
// moves it to path.
bool writeAtomically(const QString& path, const QStringList& schema,
                     const std::function<bool(QSqlQuery&)>& fill, QString* error)
{
    const QString temporary = ReplaceFile::TemporaryName(path);
    // Anything left at that name goes first, since CREATE TABLE fails on a table that already
    // exists.
    QFile::remove(temporary);
    bool ok = false;
    {
        SqliteFile file(temporary, SqliteFile::Create);
        if (!file.isOpen()) {
            *error = file.errorString();
        } else {
            {
                // The query has a block of its own so that it is destroyed before close() below; a
                // live statement would keep the SQLite connection busy.
                QSqlQuery query(file.database());
                ok = file.database().transaction();
                for (const QString& statement : schema)
                    ok = ok && query.exec(statement);
                // Each step is tied to ok, so nothing runs after the first failure and the query
                // still holds the error of the statement that failed.
                ok = ok && fill(query);
                ok = ok && file.database().commit();
                // A failed transaction() or commit() leaves no error in the query, so the
                // connection's own error is used then.
                if (!ok)
                    *error = query.lastError().isValid() ? query.lastError().text()
                                                         : file.database().lastError().text();
            }
            if (ok && !file.close()) {
                *error = file.errorString();
                ok = false;
            }
        }
    }
    // The SqliteFile has gone out of scope here, so the rename moves a file that this function no
    // longer holds open.
    if (ok)
        ok = ReplaceFile::Replace(temporary, path, error);
    // Covers a failed statement, close or replace alike, so that no half-built file stays beside
    // path.
    if (!ok)
        QFile::remove(temporary);
    return ok;
}

// Binds values by position. Their number and order must match the question marks and, because the
// statements name no columns, the column order in CREATE TABLE. On failure the reason stays in
// query.lastError(), where writeAtomically looks for it.
bool insert(QSqlQuery& query, const QString& sql, const QVariantList& values)
{
    if (!query.prepare(sql))
        return false;
    for (const QVariant& value : values)
        query.addBindValue(value);
    return query.exec();
}

} // namespace

// A missing file, one that cannot be opened and one without a meta row all give 0, so the result
// does not tell them apart from a stored 0.
qint64 ReadSerial(const QString& path)
{
    if (!QFile::exists(path))
        return 0;
    qint64 serial = 0;
    {
        SqliteFile file(path, SqliteFile::ReadOnly);
        if (file.isOpen()) {
            // Declared after file, the query is destroyed before the connection it uses.
            QSqlQuery query(file.database());
            if (query.exec(QStringLiteral("SELECT serial FROM meta LIMIT 1")) && query.next())
                serial = query.value(0).toLongLong();
        }
    }
    return serial;
}

bool WriteLibrary(const QString& path, const PublishSource& source, const LibraryStamp& stamp,
                  QString* error)
{
    // The column order here is what the positional inserts below rely on: a new column needs a
    // value at the same place in its INSERT.
    const QStringList schema = {
        QStringLiteral("CREATE TABLE games (title TEXT, uuid TEXT, nickname TEXT, icon BLOB, "
                       "description BLOB, kel_major_version INTEGER, kel_minor_version INTEGER, "
                       "patch_sha256 TEXT)"),
        QStringLiteral("CREATE TABLE clients (name TEXT, filepath TEXT, crc TEXT, size INTEGER, "
                       "sha256 TEXT)"),
        QStringLiteral("CREATE TABLE meta (serial INTEGER, published TEXT)"),
        QStringLiteral("CREATE TABLE game_sizes (uuid TEXT, platform INTEGER, bytes INTEGER)")};
    // Capturing by reference works because writeAtomically calls the callback before it returns.
    return writeAtomically(
        path, schema,
        [&source, &stamp](QSqlQuery& query) {
            // This is the single row of meta, the one ReadSerial fetches.
            if (!insert(query, QStringLiteral("INSERT INTO meta VALUES (?, ?)"),
                        {stamp.serial, stamp.published}))
                return false;
            for (const GameSource& game : source.games) {
                // Empty blobs are stored as empty values, not NULL.
                const QByteArray icon = game.icon.isNull() ? QByteArray("") : game.icon;
                const QByteArray description =
                    game.description.isNull() ? QByteArray("") : game.description;
                if (!insert(query,
                            QStringLiteral("INSERT INTO games VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                            {game.title, game.uuid, game.nickname, icon, description, game.major,
                             game.minor, stamp.patchSha256.value(game.nickname)}))
                    return false;
                // What a download of the game fetches: its manifest lists
                // every file for each of its platforms.
                qint64 bytes = 0;
                for (const SourceFile& file : game.files)
                    bytes += file.size;
                // The same sum is written for each platform: files of 100 and 250 bytes on
                // platforms 1 and 3 give two rows of 350 bytes.
                for (const int platform : game.platforms) {
                    if (!insert(query, QStringLiteral("INSERT INTO game_sizes VALUES (?, ?, ?)"),
                                {game.uuid, platform, bytes}))
                        return false;
                }
            }
            for (const ClientSource& client : source.clients) {
                for (const SourceFile& file : client.files) {
                    // The stored path starts with the client's name: "bin/run" of a client "c1"
                    // becomes "c1/bin/run".
                    if (!insert(query, QStringLiteral("INSERT INTO clients VALUES (?, ?, ?, ?, ?)"),
                                {client.name, client.name + QLatin1Char('/') + file.path, file.md5,
                                 file.size, file.sha256}))
                        return false;
                }
            }
            return true;
        },
        error);
}

QHash<QString, ChunkedFile> ReadChunkIndexes(const QString& path)
{
    QHash<QString, ChunkedFile> indexes;
    if (!QFile::exists(path))
        return indexes;
    SqliteFile file(path, SqliteFile::ReadOnly);
    if (!file.isOpen())
        return indexes;
    QSqlQuery query(file.database());
    // A manifest from before chunks has no such column: nothing to reuse.
    if (query.exec(QStringLiteral("SELECT DISTINCT filepath, sha256, chunks_sha256 FROM files "
                                  "WHERE chunks_sha256 IS NOT NULL"))) {
        // WriteManifest repeats a file for each platform with the same digests, so DISTINCT folds
        // those rows into one. Should a path still come twice with different digests, the later
        // row replaces the earlier. Digests are lower-cased so that they compare equal however
        // they were written.
        while (query.next())
            indexes.insert(query.value(0).toString(), {query.value(1).toString().toLower(),
                                                       query.value(2).toString().toLower()});
    }
    return indexes;
}

// storedFrames picks the table layout, the length of each row and the INSERT statement together:
// eight columns when it is given, six when it is null. These three must change in step, or the
// statement fails.
bool WriteManifest(const QString& path, const GameSource& game,
                   const QHash<QString, QString>& chunkIndexes, QString* error,
                   const QHash<QString, QString>* storedFrames)
{
    // Launchers that know only the first columns read them as before.
    const QStringList schema = {
        storedFrames
            ? QStringLiteral(
                  "CREATE TABLE files (filepath TEXT, crc TEXT, size INTEGER, platform INTEGER, "
                  "sha256 TEXT, chunks_sha256 TEXT, stored_frames TEXT, stored_size INTEGER)")
            : QStringLiteral(
                  "CREATE TABLE files (filepath TEXT, crc TEXT, size INTEGER, platform INTEGER, "
                  "sha256 TEXT, chunks_sha256 TEXT)"),
        QStringLiteral("CREATE TABLE editable (filepath TEXT, platform INTEGER)")};
    return writeAtomically(
        path, schema,
        [&game, &chunkIndexes, storedFrames](QSqlQuery& query) {
            // Rows are the product of platforms and files: two platforms and five files give ten
            // rows in files, and the editable paths are repeated per platform in the same way.
            for (const int platform : game.platforms) {
                for (const SourceFile& file : game.files) {
                    // NULL, not an empty text, for a file that is not chunked.
                    const auto index = chunkIndexes.constFind(file.path);
                    const QVariant chunks = index == chunkIndexes.cend()
                                                ? QVariant(QMetaType::fromType<QString>())
                                                : QVariant(*index);
                    QVariantList row = {file.path, file.md5,    file.size,
                                        platform,  file.sha256, chunks};
                    if (storedFrames) {
                        const QString null;
                        // Frames are looked up by content, not by path as the chunk indexes are,
                        // so files with equal content share an entry. The keys of storedFrames
                        // have to be lower case to be found.
                        const auto frames = storedFrames->constFind(file.sha256.toLower());
                        const bool listed = frames != storedFrames->cend();
                        QList<CompressedForm::Frame> parsed;
                        const bool compressed =
                            listed && CompressedForm::Parse(*frames, quint64(file.size), &parsed);
                        // Being listed and being parsed are separate: a listed text that does not
                        // parse for this file size is still stored as it is, but its stored_size
                        // is NULL.
                        row << (listed ? QVariant(*frames)
                                       : QVariant(QMetaType::fromType<QString>()))
                            << (compressed ? QVariant(qint64(CompressedForm::StoredSize(parsed)))
                                           : QVariant(QMetaType::fromType<qint64>()));
                    }
                    if (!insert(query,
                                storedFrames
                                    ? QStringLiteral(
                                          "INSERT INTO files VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
                                    : QStringLiteral("INSERT INTO files VALUES (?, ?, ?, ?, ?, ?)"),
                                row))
                        return false;
                }
                for (const QString& editable : game.editable) {
                    if (!insert(query, QStringLiteral("INSERT INTO editable VALUES (?, ?)"),
                                {editable, platform}))
                        return false;
                }
            }
            return true;
        },
        error);
}

} // namespace DatabaseWriter
