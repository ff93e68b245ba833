#pragma once

#include "download/chunker.h"

#include <QList>
#include <QSet>
#include <QString>

// The SHA-256 digests (lower-case hex) of every object the databases of a
// published tree name: each manifest (games.patch_sha256), each client
// file (clients.sha256), each game file and chunk index (files.sha256,
// files.chunks_sha256) and each chunk those indexes list. A launcher that
// read this tree's library may ask for any of them, so they stay in every
// tree published while this one is kept. Values that are not digests are
// left out; a tree from before objects existed names what its columns say.
QSet<QString> NamedObjects(const QString& tree);

// The SHA-256 (lower-case hex) of each chunk an index object at path
// lists; false when it cannot be read or is no index.
bool IndexChunks(const QString& path, QSet<QString>* chunks);
// The same with each chunk's place and length.
bool IndexChunks(const QString& path, QList<Chunk>* chunks);
