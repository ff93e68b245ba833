#include "library/librarystore.h"

#include "base/programlog.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace LibraryStore {

namespace {

bool copyInto(QFile& source, QFileDevice& target)
{
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = source.read(chunk.data(), chunk.size());
        if (got == 0)
            return true;
        if (got < 0 || target.write(chunk.constData(), got) != got)
            return false;
    }
}

// The folder takes no new file (no write permission, no inode left), but
// library.db itself may be writable: it is then rewritten where it is. A
// crash meanwhile could leave it half written, which is why this is only
// the way out when the atomic one is closed.
bool writeInPlace(QFile& source, const QString& path)
{
    if (!QFileInfo(path).isFile())
        return false;
    QFile target(path);
    return source.seek(0) && target.open(QIODevice::ReadWrite) && copyInto(source, target) &&
           target.resize(source.size()) && target.flush();
}

} // namespace

bool StoreFile(const QString& from, const QString& path)
{
    QFile source(from);
    bool ok = source.open(QIODevice::ReadOnly);
    if (ok) {
        QSaveFile file(path);
        // Qt writes in place by itself when the folder refuses the
        // temporary file for want of permission; other refusals (a full
        // inode table) take the same way below.
        file.setDirectWriteFallback(true);
        if (file.open(QIODevice::WriteOnly)) {
            ok = copyInto(source, file) && file.commit();
            if (!ok)
                file.cancelWriting();
        } else {
            ok = writeInPlace(source, path);
        }
    }
    if (ok)
        return true;
    const QString line = QStringLiteral("Failed to save file ") + QFileInfo(path).fileName();
    WriteLog(line.toLocal8Bit().toStdString());
    return false;
}

} // namespace LibraryStore
