/*
 * Names and places files that are built beside their target and moved over it when complete.
 */
#include "replacefile.h"

#include "base/atomicfile.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace ReplaceFile {

QString TemporaryName(const QString& path)
{
    const QFileInfo info(path);
    // For /srv/library.db and process 4711 this gives /srv/.library.db.kel_publish-4711, in the
    // same folder, as an atomic rename needs.
    return info.path() + QStringLiteral("/.") + info.fileName() +
           QStringLiteral(".kel_publish-%1").arg(QCoreApplication::applicationPid());
}

bool Replace(const QString& temporary, const QString& path, QString* error)
{
    const AtomicFile::Outcome replaced = AtomicFile::Place(temporary, path);
    if (!replaced) {
        *error = QStringLiteral("%1: %2").arg(path, AtomicFile::Words(replaced));
        return false;
    }
    return true;
}

} // namespace ReplaceFile
