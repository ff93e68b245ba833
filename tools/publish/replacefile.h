#pragma once

#include <QString>

// Putting a finished file in place in one step.
namespace ReplaceFile {

// A name beside path for building its new content; the leading "." keeps it
// apart from published names.
QString TemporaryName(const QString& path);

// Renames temporary over path, replacing any file there atomically. Nothing
// is synced here: every file put in place this way lies in a tree not yet
// served, and the tree is made durable as a whole (one sync of its file
// system) before the switch that serves it.
bool Replace(const QString& temporary, const QString& path, QString* error);

} // namespace ReplaceFile
