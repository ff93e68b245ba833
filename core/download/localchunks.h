#pragma once

#include "download/chunker.h"

#include <QList>

// The chunks of what a file's owner already holds on disk, as the Chunker
// cuts them: of the file itself and of a partial file kept by an earlier
// run. Verification finds them in the same read that hashes the file; an
// update reuses every one the new chunk index lists, after checking its
// bytes again as it copies them.
struct LocalChunks
{
    QList<Chunk> file;
    QList<Chunk> partial;

    bool isEmpty() const { return file.isEmpty() && partial.isEmpty(); }
};
