/*
 * Records a folder's contents as a map from relative path to content, and compares two such maps.
 * A test takes one snapshot before a run and one after, leaving out the paths the run owns, and
 * prints the differences if they are unequal.
 */
#include "support/disktree.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace DiskTree {

QMap<QString, QByteArray> Snapshot(const QString& root)
{
    QMap<QString, QByteArray> tree;
    // Made absolute, as are the entries' paths, so keys come out the same for a relative root.
    const QDir base(QFileInfo(root).absoluteFilePath());
    // Without FollowSymlinks the walk lists a link to a folder as an entry
    // and does not descend into it.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString key = base.relativeFilePath(info.absoluteFilePath());
        // Asked first because isDir() and open() follow links: a link to a folder would otherwise
        // be recorded as a folder.
        if (info.isSymLink()) {
            tree.insert(key, "-> " + QFile::encodeName(info.symLinkTarget()));
        } else if (info.isDir()) {
            tree.insert(key, "<folder>");
        } else {
            QFile file(info.filePath());
            tree.insert(key, file.open(QIODevice::ReadOnly) ? file.readAll() : "<unreadable>");
        }
    }
    return tree;
}

QMap<QString, QByteArray> SnapshotExcept(const QString& root, const QStringList& owned)
{
    QMap<QString, QByteArray> tree = Snapshot(root);
    for (auto it = tree.begin(); it != tree.end();) {
        bool mine = false;
        // The added slash keeps siblings apart: owning "game" drops "game/a.txt" but not
        // "games/a.txt".
        for (const QString& path : owned)
            mine = mine || it.key() == path || it.key().startsWith(path + QLatin1Char('/'));
        // erase() returns the entry after the removed one, so the loop advances only here.
        it = mine ? tree.erase(it) : std::next(it);
    }
    return tree;
}

// Removed and changed keys come first in key order, then the added ones; equal snapshots give an
// empty list.
QStringList Differences(const QMap<QString, QByteArray>& before,
                        const QMap<QString, QByteArray>& after)
{
    QStringList notes;
    for (auto it = before.begin(); it != before.end(); ++it) {
        if (!after.contains(it.key()))
            notes << QStringLiteral("removed ") + it.key();
        else if (after.value(it.key()) != it.value())
            notes << QStringLiteral("changed ") + it.key();
    }
    for (auto it = after.begin(); it != after.end(); ++it)
        if (!before.contains(it.key()))
            notes << QStringLiteral("added ") + it.key();
    return notes;
}

} // namespace DiskTree
