#pragma once

#include "publishtypes.h"

#include <QList>

// The layout of OUTPUT. Each publish is a complete tree of its own,
// OUTPUT/tree-<n>, and the symbolic link OUTPUT/current names the one being
// served; the web server's root is OUTPUT/current. A new tree is built as
// OUTPUT/tree-<n>.new beside the served one, renamed to tree-<n> when
// complete, and served by replacing the link in one rename. So at every
// moment, whether or not kel_publish is killed, the server hands out
// exactly one complete publish.
//
// A tree that stops being served is kept for kRetiredTreeGrace seconds, so
// that a server or cache still holding one of its paths finishes with it;
// after that a later publish removes it. The grace counts from the
// retirement: the tree's folder is stamped when it stops being served. Unfinished trees, trees that
// were completed but never served, and the temporary link are removed by the next publish.
class OutputTrees
{
public:
    static constexpr qint64 kRetiredTreeGrace = 24 * 60 * 60;

    // Looks at output without changing it. Problems: output is not a
    // folder, or it is not empty and holds neither a published tree nor
    // only what an interrupted publish left.
    OutputTrees(const QString& output, Problems& problems);
    OutputTrees(const OutputTrees&) = delete;
    OutputTrees& operator=(const OutputTrees&) = delete;

    // The tree served now, the base of the next one; empty when none.
    QString servedTree() const { return served; }
    // True when the library was published in place into output itself by
    // an earlier version; it becomes the base of the first tree.
    bool flatLayout() const { return flat; }

    // The served tree and the retired trees still within their grace:
    // the trees a launcher may still be reading. Each path once.
    QStringList keptTrees() const;
    // Removes what interrupted publishes left: unfinished trees, complete
    // trees that were never served, temporary links.
    bool discardLeftovers(QString* error);
    // Creates the folder of the next tree; returns its path.
    QString startTree(QString* error);
    // Completes the tree made by startTree and serves it.
    bool switchTo(const QString& tree, QString* error);
    // Removes trees retired longer ago than the grace period.
    bool pruneRetired(QString* error);

private:
    bool removeTree(const QString& name, QString* error);
    // The retired trees (complete, older than the served one), by name.
    QStringList retiredTrees() const;

    QString output;
    QString served;
    int servedNumber = 0; // 0: no tree served
    int highestNumber = 0;
    bool flat = false;
};
