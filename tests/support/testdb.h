#pragma once

#include "library/gameinfo.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>

// Writers of the SQLite files the launcher reads, for tests. Each call
// creates the file (and its folder) anew, with only the rows given. A
// QVariant() value is stored as NULL.
namespace TestDb {

struct GameRow
{
    QVariant title, uuid, nickname, icon, description;
    QVariant major = 1, minor = 0;
};

struct ClientRow
{
    QVariant name, filepath, crc, size;
};

struct FileRow
{
    QVariant filepath, crc, size, platform;
};

struct EditableRow
{
    QVariant filepath, platform;
};

// library.db with tables games(title, uuid, nickname, icon, description,
// kel_major_version, kel_minor_version) and clients(name, filepath, crc, size).
void WriteLibrary(const QString& path, const QList<GameRow>& games,
                  const QList<ClientRow>& clients = {});

// game.kel with table settings(uuid), one row per value.
void WriteMarker(const QString& path, const QList<QVariant>& uuids);

// patch.db with tables files(filepath, crc, size, platform) and
// editable(filepath, platform).
void WriteManifest(const QString& path, const QList<FileRow>& files,
                   const QList<EditableRow>& editable = {});

// Runs arbitrary SQL on a new database at path (for malformed libraries).
void WriteSql(const QString& path, const QStringList& statements);

// The game the fixtures' files describe: title "Game", nickname "nick".
GameInfo Game(const QString& uuid = QStringLiteral("U1"));

// A database in write-ahead-log mode whose statements are still in its
// log: path and path-wal, as a writer that has not checkpointed leaves them.
void WriteLogged(const QString& path, const QStringList& statements);

// Lower-case hexadecimal MD5 of data.
QString Md5(const QByteArray& data);

// Writes data to path, creating folders.
void WriteFile(const QString& path, const QByteArray& data);

// A PNG image of side × side red pixels, as an icon column holds it.
QByteArray PngIcon(int side);

// The content of path, or whenMissing when it cannot be read.
QByteArray ReadFile(const QString& path, const QByteArray& whenMissing = "<missing>");

} // namespace TestDb
