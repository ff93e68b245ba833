#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

// What lies on disk below a folder, for tests that must prove a run left
// everything outside its own folders as it was.
namespace DiskTree {

// Every entry below root, links never followed, keyed by its path relative
// to root ("/" separated): a file's content, a link's target after "-> ",
// a folder as "<folder>". Two equal snapshots mean nothing was written,
// removed or replaced.
QMap<QString, QByteArray> Snapshot(const QString& root);

// The same snapshot without the entries at or below the given relative
// paths (a run's own folders and files).
QMap<QString, QByteArray> SnapshotExcept(const QString& root, const QStringList& owned);

// The keys whose values differ between two snapshots, with a short note of
// each change ("added", "removed", "changed"), for failure messages.
QStringList Differences(const QMap<QString, QByteArray>& before,
                        const QMap<QString, QByteArray>& after);

} // namespace DiskTree
