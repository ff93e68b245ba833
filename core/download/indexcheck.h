#pragma once

#include "base/filestamp.h"
#include "download/chunker.h"

#include <QList>
#include <QString>

#include <atomic>

// A file checked against the chunk index of the version it should be: the
// SHA-256 of the bytes at each chunk's offset against the chunk's own. The
// index is named by its digest in the manifest, so a file of the index's
// size whose every chunk matches is that version byte for byte. Chunks are
// hashed independently of each other, so every core takes some at once
// (a whole-file digest is one stream on one core): an intact file costs
// about half a plain hash's time on two cores.
//
// A file that differs shows in the same read which chunks stayed in place;
// only the ranges between those (where bytes changed, or moved) are read
// again and cut into chunks, so an update still finds chunks that moved.
struct IndexCheck
{
    enum class Result
    {
        Intact,
        Differs,
        Unreadable, // not read to its end (or cancelled): nothing is known
    };

    Result result = Result::Unreadable;
    // For Differs: the chunks the file holds, in file order, those of the
    // index in place and those cut from the ranges between them.
    QList<Chunk> held;
    // The file as it was before the first read.
    FileStamp stamp;

    static IndexCheck Run(const QString& path, const QList<Chunk>& index,
                          const std::atomic_bool* cancel = nullptr);
};
