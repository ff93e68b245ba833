#pragma once

#include <QString>
#include <QTextStream>

// kel_publish --push REMOTE OUTPUT: copies the published tree OUTPUT/current
// to an object store, or any other remote rclone knows ("remote:bucket/path"
// or a local path), where there is no link to switch in one step. So the
// order of uploads keeps the remote consistent for a launcher reading at
// any moment: objects (only those not there yet: their names fix their
// content), the files at their paths of today, the manifests, then
// library.db.sig and library.db last. Nothing a library served within the
// last 24 hours names is removed; what only older libraries named goes.
// A push killed at any point and run again completes the remote. Returns
// the exit status; progress goes to out, problems to err.
int PushToRemote(const QString& remote, const QString& output, QTextStream& out, QTextStream& err);
