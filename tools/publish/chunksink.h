#pragma once

#include "download/chunker.h"

#include <QByteArray>
#include <QList>
#include <QString>

class ObjectStore;

// Cuts the bytes of one file into chunks while they are read for another
// purpose (copying, hashing), and stores each finished chunk as an object
// (skipped when the object is already there). finish() stores the file's
// chunk index as an object too and names it. Memory: at most one chunk and
// one piece of input.
class ChunkSink
{
public:
    explicit ChunkSink(ObjectStore& store);

    bool add(QByteArrayView data, QString* error);
    // indexSha256: the SHA-256 of the chunk index object.
    bool finish(QString* indexSha256, QString* error);

private:
    bool store(const QList<Chunk>& finished, QString* error);

    ObjectStore& objects;
    Chunker chunker;
    QByteArray pending;       // bytes of the chunks not yet stored
    quint64 pendingStart = 0; // file offset of pending's first byte
    QList<Chunk> chunks;
};

// Reads the file at path once and chunks it into store: for a file already
// in place whose chunks are not known.
bool ChunkFile(const QString& path, ObjectStore& store, QString* indexSha256, QString* error);
