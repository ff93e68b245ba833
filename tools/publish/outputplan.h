#pragma once

#include "publishtypes.h"

#include <QSet>

// One file of the published tree.
struct OutputFile
{
    QString path; // relative to OUTPUT: nickname/filepath or client name/path
    SourceFile source;
    bool changed = true; // missing in OUTPUT, or with another digest there
};

// What an update of OUTPUT has to do, worked out before anything is written.
struct OutputPlan
{
    QList<OutputFile> files;
    QStringList stale;    // published before, not any more: removed at the end
    QStringList blockers; // stale files in the way of new ones: removed first
    int copyCount = 0;
    qint64 copyBytes = 0;
};

// Paths (relative to output) that the databases in output say were
// published there: library.db, every manifest and every file they list.
// Only these are ever removed; anything else in output is left alone.
QSet<QString> PreviouslyPublished(const QString& output);

// Compares the source with what output holds. Problems: output is not a
// folder, is not empty but holds no library.db, or holds something that was
// not published in the way of a published file.
OutputPlan PlanOutput(const QString& output, const PublishSource& source, Problems& problems);
