#include "library/librarystore.h"

#include "base/programlog.h"

#include <QFileInfo>
#include <QSaveFile>

namespace LibraryStore {

bool StoreLibrary(const QByteArray& body, bool transferSucceeded, const QString& path)
{
    if (!transferSucceeded)
        return false;
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(body) == body.size() && file.commit())
        return true;
    file.cancelWriting();
    const QString line = QStringLiteral("Failed to save file ") + QFileInfo(path).fileName();
    WriteLog(line.toLocal8Bit().toStdString());
    return false;
}

} // namespace LibraryStore
