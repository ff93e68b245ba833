#pragma once

#include <QString>

// Putting a finished file in place in one step.
namespace ReplaceFile {

// A name beside path for building its new content; the leading "." keeps it
// apart from published names.
QString TemporaryName(const QString& path);

// Renames temporary over path, replacing any file there atomically, once
// temporary's content is on the disk (see AtomicFile).
bool Replace(const QString& temporary, const QString& path, QString* error);

} // namespace ReplaceFile
