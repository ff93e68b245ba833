#pragma once

#include "databasewriter.h"
#include "objectstore.h"
#include "outputplan.h"

#include <QHash>
#include <QStringList>
#include <QTextStream>

#include <memory>

class ChunkSink;

// The objects/ folder of a tree being built. It holds, as hard links:
// every object the kept trees name (so a launcher that read an older
// library during the publish still finds what it names), every file the
// new tree publishes, each manifest, and, for the game files of at least
// the chunk threshold, their chunk index (the chunks are ranges of the
// file's object).
class TreeObjects
{
public:
    // base: the served tree (empty when none); tree: the tree being built.
    // out receives a line for each unchanged file that has to be read to
    // be cut (its chunks are not known yet). verifyDigests: objects found in
    // place are read and checked before they are kept (--verify-all).
    TreeObjects(const QString& base, const QString& tree, qint64 chunkThreshold, QTextStream& out,
                bool verifyDigests = false);
    ~TreeObjects();
    TreeObjects(const TreeObjects&) = delete;
    TreeObjects& operator=(const TreeObjects&) = delete;

    // Links in every object the databases of the kept trees name.
    bool keepNamed(const QStringList& keptTrees, QString* error);

    // The sink a changed file is fed to while it is copied; null when the
    // file is not chunked.
    std::unique_ptr<ChunkSink> sinkFor(const OutputFile& file);

    // After file is in place in the tree (copied with sink, or carried
    // over): its object, and its chunk index (the sink's, the previous
    // manifest's when its digest is unchanged, or made by reading it).
    bool filePlaced(const OutputFile& file, ChunkSink* sink, QString* error);

    // The manifest of a game, written at path with that digest.
    bool manifestPlaced(const QString& path, const QString& sha256, QString* error);

    // filepath -> chunk index digest for the files of one game.
    QHash<QString, QString> chunkIndexes(const QString& nickname) const;

    int indexesWritten() const { return objects.written(); }

    // Where any other object of the tree is placed.
    ObjectStore& store() { return objects; }

private:
    bool reuseIndex(const OutputFile& file, QString* index);

    QString base;
    QString tree;
    QTextStream& out;
    qint64 threshold;
    ObjectStore objects;
    QHash<QString, QHash<QString, QString>> indexes;          // nickname -> filepath -> index
    QHash<QString, QHash<QString, ChunkedFile>> previousRows; // nickname -> earlier rows
};
