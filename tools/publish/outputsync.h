#pragma once

#include "outputplan.h"

class ChunkSink;
class DigestRecord;
class Progress;

// Filling a new tree according to an OutputPlan.
namespace OutputSync {

// Copies source to tree/file.path under a temporary name and renames it
// into place, checking on the way that the content still has the digest
// the manifest will list. chunks, when given, is fed the same bytes. A file
// whose digests the scan left to learn gets them from this one read (and
// record, when given, keeps them for the next publish).
bool CopyFile(const QString& tree, OutputFile& file, Progress& progress, ChunkSink* chunks,
              DigestRecord* record, QString* error);

// Puts base/path into tree/path unchanged: a hard link where the file
// system allows it, a copy otherwise.
bool CarryOver(const QString& base, const QString& tree, const QString& path, QString* error);

} // namespace OutputSync
