#pragma once

#include "download/chunker.h"

#include <QHash>
#include <QList>
#include <QString>

// The SHA-256 digests (lower-case hex) of every object the databases of a
// published tree name: each manifest (games.patch_sha256), each client
// file (clients.sha256), each game file and chunk index (files.sha256,
// files.chunks_sha256). A launcher that read this tree's library may ask
// for any of them, so they stay in every tree published while this one is
// kept. A chunk is a range of its file's object, so the chunk objects older
// trees stored are not carried on: an older launcher that asks for one gets
// a 404 and fetches the whole file, as it does for any missing chunk.
// Values that are not digests are left out; a tree from before objects
// existed names what its columns say. Each with its size in bytes where the
// databases tell it (files, client files), -1 where they do not (manifests,
// chunk indexes).
QHash<QString, qint64> NamedObjects(const QString& tree);

// Each chunk an index object at path lists, with its place, length and
// SHA-256; false when it cannot be read or is no index.
bool IndexChunks(const QString& path, QList<Chunk>* chunks);
