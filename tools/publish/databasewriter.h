#pragma once

#include "publishtypes.h"

#include <QHash>

// A file of an earlier manifest that was published in chunks.
struct ChunkedFile
{
    QString sha256;      // the file's digest then
    QString indexSha256; // its chunk index
};

// Writing the published databases. Each is built under a temporary name
// beside its final place and then renamed over it, so a server serving the
// folder meanwhile hands out either the old or the new file, never half of
// one.
namespace DatabaseWriter {

// library.db: games(title, uuid, nickname, icon, description,
// kel_major_version, kel_minor_version, patch_sha256), clients(name,
// filepath, crc, size, sha256), meta(serial, published) and
// game_sizes(uuid, platform, bytes): the sum of a game's files for each of
// its platforms. Launchers that know only the first columns and tables read
// them as before.
bool WriteLibrary(const QString& path, const PublishSource& source, const LibraryStamp& stamp,
                  QString* error);

// The serial of the library at path (its meta table), or 0 when there is
// none.
qint64 ReadSerial(const QString& path);

// nickname/patch.db: files(filepath, crc, size, platform, sha256,
// chunks_sha256) with one row per file and platform, editable(filepath,
// platform) likewise. chunks_sha256 names the chunk index object of the
// files chunkIndexes lists by filepath, NULL for the others. With
// storedFrames (a publish with --compress) files has two more columns:
// stored_frames, the frames text of the file's compressed object by its
// SHA-256 (empty: kept plain), and stored_size, that object's length;
// both NULL for a file storedFrames does not list.
bool WriteManifest(const QString& path, const GameSource& game,
                   const QHash<QString, QString>& chunkIndexes, QString* error,
                   const QHash<QString, QString>* storedFrames = nullptr);

// The chunked files the manifest at path lists, by filepath; none when it
// cannot be read or is from before chunks.
QHash<QString, ChunkedFile> ReadChunkIndexes(const QString& path);

} // namespace DatabaseWriter
