#pragma once

#include "outputplan.h"

class Progress;

// Carrying out an OutputPlan on the files of OUTPUT.
namespace OutputSync {

// Copies source to output/file.path under a temporary name and renames it
// into place, checking on the way that the content still has the digest
// the manifest will list.
bool CopyFile(const QString& output, const OutputFile& file, Progress& progress, QString* error);

// Removes the published files at paths (relative to output) and every folder
// that becomes empty by it, up to output. Returns the number removed.
int RemoveFiles(const QString& output, const QStringList& paths, QStringList* errors);

} // namespace OutputSync
