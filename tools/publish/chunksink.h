#pragma once

#include "download/chunker.h"

#include <QByteArray>
#include <QList>
#include <QString>

class ObjectStore;

// Cuts the bytes of one file into chunks while they are read for another
// purpose (copying, hashing). finish() stores the file's chunk index as an
// object and names it. No chunk is stored on its own: a launcher fetches a
// chunk as a range of the whole file's object (ChunkIndex::Locate), so the
// tree holds each byte once. Memory: the chunker's state and the list.
class ChunkSink
{
public:
    explicit ChunkSink(ObjectStore& store);

    bool add(QByteArrayView data, QString* error);
    // indexSha256: the SHA-256 of the chunk index object.
    bool finish(QString* indexSha256, QString* error);

private:
    ObjectStore& objects;
    Chunker chunker;
};

// Reads the file at path once and chunks it into store: for a file already
// in place whose chunks are not known.
bool ChunkFile(const QString& path, ObjectStore& store, QString* indexSha256, QString* error);
