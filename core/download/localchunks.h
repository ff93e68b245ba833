#pragma once

#include "base/filestamp.h"
#include "download/chunker.h"

#include <QList>

// The chunks of what a file's owner already holds on disk, as the Chunker
// cuts them: of the file itself and of a partial file kept by an earlier
// run. Verification finds them in the same read that hashes the file; an
// update reuses every one the new chunk index lists.
struct LocalChunks
{
    QList<Chunk> file;
    QList<Chunk> partial;
    // The file as it was before the cut read its first byte: while it is
    // the same, the file's chunks are still the ones cut, and may be
    // cloned without being read again.
    FileStamp fileStamp;

    bool isEmpty() const { return file.isEmpty() && partial.isEmpty(); }
};
