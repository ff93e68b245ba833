/*
 * Collects the digests a published tree refers to by walking from library.db to the patch.db of
 * each game it lists. Everything passes through addObject, which drops values that are no digest
 * and merges duplicates into one lower-case entry.
 */
#include "namedobjects.h"

#include "namerules.h"
#include "sqlitefile.h"

#include "download/chunkindex.h"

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

using Sizes = QHash<QString, qint64>;

// A size the databases disagree on is not known.
void addObject(const QString& sha256, qint64 size, Sizes* into)
{
    if (!isDigest(sha256))
        return;
    const QString name = sha256.toLower();
    const auto found = into->constFind(name);
    // Once unknown, a size stays unknown: 10 and 10 give 10, a following 12 gives -1, and another
    // 10 differs from that -1 and leaves it.
    into->insert(name, found == into->cend() || *found == size ? size : -1);
}

void addDigests(const QStringList& values, Sizes* into)
{
    for (const QString& value : values)
        addObject(value, -1, into);
}

// Rows of (sha256, size).
void addSized(const QList<QVariantList>& rows, Sizes* into)
{
    for (const QVariantList& row : rows) {
        bool ok = false;
        const qint64 size = row.value(1).toLongLong(&ok);
        addObject(row.value(0).toString(), ok && size >= 0 ? size : -1, into);
    }
}

} // namespace

bool IndexChunks(const QString& path, QList<Chunk>* chunks)
{
    QFile file(path);
    // The size limit comes before readAll, so a huge file is refused unread.
    return file.open(QIODevice::ReadOnly) && file.size() <= ChunkIndex::kMaxBytes &&
           ChunkIndex::Parse(file.readAll(), chunks);
}

QHash<QString, qint64> NamedObjects(const QString& tree)
{
    Sizes named;
    const QString library = tree + QStringLiteral("/library.db");
    addDigests(ReadColumn(library, QStringLiteral("SELECT patch_sha256 FROM games")), &named);
    addSized(ReadRows(library, QStringLiteral("SELECT sha256, size FROM clients")), &named);
    Sizes indexes;
    for (const QString& nickname :
         ReadColumn(library, QStringLiteral("SELECT nickname FROM games"))) {
        // The nickname becomes part of a path below, so one such as ".." must not lead out of the
        // tree.
        if (!NameRules::FolderNameProblem(nickname).isEmpty())
            continue;
        const QString manifest = tree + QLatin1Char('/') + nickname + QStringLiteral("/patch.db");
        addSized(ReadRows(manifest, QStringLiteral("SELECT DISTINCT sha256, size FROM files")),
                 &named);
        addDigests(ReadColumn(manifest, QStringLiteral("SELECT DISTINCT chunks_sha256 FROM files "
                                                       "WHERE chunks_sha256 IS NOT NULL")),
                   &indexes);
    }
    // Done last and with insert, not addObject, so a digest that is also listed as a file still
    // ends with -1.
    for (auto index = indexes.cbegin(); index != indexes.cend(); ++index)
        named.insert(index.key(), -1);
    return named;
}
