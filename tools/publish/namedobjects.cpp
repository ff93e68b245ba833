#include "namedobjects.h"

#include "namerules.h"
#include "sqlitefile.h"

#include "download/chunkindex.h"
#include "library/gamepaths.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlQuery>

namespace {

bool isDigest(const QString& value)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return hex.match(value).hasMatch();
}

void addDigests(const QStringList& values, QSet<QString>* into)
{
    for (const QString& value : values) {
        if (isDigest(value))
            into->insert(value.toLower());
    }
}

} // namespace

bool IndexChunks(const QString& path, QList<Chunk>* chunks)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.size() <= ChunkIndex::kMaxBytes &&
           ChunkIndex::Parse(file.readAll(), chunks);
}

bool IndexChunks(const QString& path, QSet<QString>* chunks)
{
    QList<Chunk> listed;
    if (!IndexChunks(path, &listed))
        return false;
    for (const Chunk& chunk : std::as_const(listed))
        chunks->insert(chunk.sha256);
    return true;
}

QSet<QString> NamedObjects(const QString& tree)
{
    QSet<QString> named;
    const QString library = tree + QStringLiteral("/library.db");
    addDigests(ReadColumn(library, QStringLiteral("SELECT patch_sha256 FROM games")), &named);
    addDigests(ReadColumn(library, QStringLiteral("SELECT sha256 FROM clients")), &named);
    QSet<QString> indexes;
    for (const QString& nickname :
         ReadColumn(library, QStringLiteral("SELECT nickname FROM games"))) {
        if (!NameRules::FolderNameProblem(nickname).isEmpty())
            continue;
        const QString manifest = tree + QLatin1Char('/') + nickname + QStringLiteral("/patch.db");
        addDigests(ReadColumn(manifest, QStringLiteral("SELECT DISTINCT sha256 FROM files")),
                   &named);
        addDigests(ReadColumn(manifest, QStringLiteral("SELECT DISTINCT chunks_sha256 FROM files "
                                                       "WHERE chunks_sha256 IS NOT NULL")),
                   &indexes);
    }
    named.unite(indexes);
    for (const QString& index : std::as_const(indexes))
        IndexChunks(tree + QLatin1Char('/') + GamePaths::ObjectServerPath(index), &named);
    return named;
}
