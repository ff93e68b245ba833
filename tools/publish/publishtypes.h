#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// One file to publish, as found in the content folder.
struct SourceFile
{
    QString sourcePath; // where to read it (below SOURCE, or a generated file)
    QString path;       // path inside its game or client folder, "/" separated
    QString md5;        // lower-case hexadecimal digest of the content
    QString sha256;     // the same as SHA-256
    qint64 size = 0;    // bytes
    // False while md5 and sha256 are still to be learned: the file was not
    // read by the scan, and its copy into the tree reads it once for both.
    bool digested = true;
    QString canonicalPath; // its resolved path, the key of the digest record
};

// A game as published: one row of `games` and one manifest.
struct GameSource
{
    QString nickname; // name of its folder below games/ and on the server
    QString iniPath;  // its game.ini, for messages
    QString title;
    QString uuid;
    QByteArray icon;
    QByteArray description;
    int major = 1;
    int minor = 0;
    QList<int> platforms;    // platform codes, ascending
    QList<SourceFile> files; // sorted by path, the marker game.kel included
    QStringList editable;    // paths of files the user may change, sorted
};

// A client build: one `clients` row per file.
struct ClientSource
{
    QString name; // client_<platform>_<major>_<minor>
    QList<SourceFile> files;
};

// What the library records about the publish itself: its serial in
// `meta`, and the SHA-256 of each game's manifest as written, by nickname.
struct LibraryStamp
{
    qint64 serial = 1;
    QString published; // ISO 8601, UTC
    QMap<QString, QString> patchSha256;
};

struct PublishSource
{
    QList<GameSource> games;     // sorted by nickname
    QList<ClientSource> clients; // sorted by name
};

// A fault in the content folder or the output folder. `file` names the
// path the user has to look at.
struct Problem
{
    QString file;
    QString message;
};

using Problems = QList<Problem>;
