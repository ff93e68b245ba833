#include "treeobjects.h"

#include "chunksink.h"
#include "compressobjects.h"
#include "namedobjects.h"

#include "library/gamepaths.h"

TreeObjects::TreeObjects(const QString& baseTree, const QString& newTree, qint64 chunkThreshold,
                         QTextStream& stream, bool verifyDigests)
    : base(baseTree), tree(newTree), out(stream), threshold(chunkThreshold),
      objects(newTree, baseTree, verifyDigests)
{
}

TreeObjects::~TreeObjects() = default;

bool TreeObjects::keepNamed(const QStringList& keptTrees, QString* error)
{
    for (const QString& kept : keptTrees) {
        const QHash<QString, qint64> named = NamedObjects(kept);
        for (auto object = named.cbegin(); object != named.cend(); ++object) {
            QString adoptError;
            if (!objects.adopt(object.key(), kept, &adoptError, object.value()) &&
                !adoptError.isEmpty()) {
                *error = adoptError;
                return false;
            }
            // Its compressed form too, which the kept tree's manifest may list.
            if (!CompressObjects::Adopt(kept, tree, object.key(), error))
                return false;
        }
    }
    return true;
}

std::unique_ptr<ChunkSink> TreeObjects::sinkFor(const OutputFile& file)
{
    // Only a manifest row can name a chunk index, so client files stay whole.
    if (file.game.isEmpty() || file.source.size < threshold)
        return nullptr;
    return std::make_unique<ChunkSink>(objects);
}

bool TreeObjects::reuseIndex(const OutputFile& file, QString* index)
{
    if (base.isEmpty())
        return false;
    auto rows = previousRows.find(file.game);
    if (rows == previousRows.end())
        rows = previousRows.insert(
            file.game, DatabaseWriter::ReadChunkIndexes(base + QLatin1Char('/') + file.game +
                                                        QStringLiteral("/patch.db")));
    const ChunkedFile previous = rows->value(file.source.path);
    if (previous.indexSha256.isEmpty() || previous.sha256 != file.source.sha256.toLower())
        return false;
    // The index must be here already (kept from the served tree); its
    // chunks are ranges of the file's object. Otherwise the file is cut
    // again.
    QList<Chunk> chunks;
    if (!objects.has(previous.indexSha256) ||
        !IndexChunks(objects.path(previous.indexSha256), &chunks))
        return false;
    quint64 covered = 0;
    for (const Chunk& chunk : std::as_const(chunks))
        covered += chunk.length;
    // An index cut short at a line's end still reads as one.
    if (covered != quint64(file.source.size))
        return false;
    *index = previous.indexSha256;
    return true;
}

bool TreeObjects::filePlaced(const OutputFile& file, ChunkSink* sink, QString* error)
{
    const QString path = tree + QLatin1Char('/') + file.path;
    if (!objects.placeFile(file.source.sha256, path, error))
        return false;
    if (file.game.isEmpty() || file.source.size < threshold)
        return true;
    QString index;
    bool ok = sink ? sink->finish(&index, error) : reuseIndex(file, &index);
    if (!ok && !sink) {
        // Published before without chunks (an older tree, a higher
        // threshold): read once more to cut it.
        out << "chunking " << file.path << " (" << file.source.size << " bytes, unchanged)"
            << Qt::endl;
        ok = ChunkFile(path, objects, &index, error);
    }
    if (!ok)
        return false;
    indexes[file.game].insert(file.source.path, index);
    return true;
}

bool TreeObjects::manifestPlaced(const QString& path, const QString& sha256, QString* error)
{
    return objects.placeFile(sha256, path, error);
}

QHash<QString, QString> TreeObjects::chunkIndexes(const QString& nickname) const
{
    return indexes.value(nickname);
}
