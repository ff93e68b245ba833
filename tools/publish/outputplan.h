#pragma once

#include "publishtypes.h"

#include <QSet>

class DigestRecord;

// One file of the published tree.
struct OutputFile
{
    QString path; // relative to OUTPUT: nickname/filepath or client name/path
    SourceFile source;
    QString game;        // the nickname of the game whose manifest lists it; empty for client files
    bool changed = true; // missing in the served tree, or with another digest there
};

// What building the next tree takes, worked out from the served tree (the
// base) before anything is written. Unchanged files are linked from the
// base, changed ones copied from the source.
struct OutputPlan
{
    QList<OutputFile> files;
    QStringList stale;    // published before, not any more: left out
    QStringList blockers; // stale files in the way of new ones: left out
    QStringList foreign;  // files in the base kel_publish did not publish: carried over
    int copyCount = 0;
    qint64 copyBytes = 0;
    int removedCount = 0; // stale files and blockers present in the base
};

// Paths (relative to tree) that the databases in tree say were published
// there: library.db, every manifest and every file they list. Only these
// are ever left out of the next tree; anything else in it is carried over.
QSet<QString> PreviouslyPublished(const QString& tree);

// Compares the source with the base tree (empty: there is none). With
// carryForeign, what the base holds that kel_publish did not publish goes
// into the next tree too, and is a problem when it is in the way of a
// published file.
// A file of the base counts as unchanged when it is the very file (the same
// inode) the base keeps as the object of the source's SHA-256; with
// verifyAll, or without such an object, when its MD5 is the source's.
// A source file not read yet (SourceFile::digested false) is read here only
// when the base holds a file of its size at its path (through record, when
// given); otherwise it is changed, and its copy learns its digests.
OutputPlan PlanOutput(const QString& base, const PublishSource& source, bool carryForeign,
                      Problems& problems, bool verifyAll = false, DigestRecord* record = nullptr);
