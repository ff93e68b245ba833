#include "library/librarystore.h"

#include "base/atomicfile.h"
#include "base/programlog.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

namespace LibraryStore {

namespace {

bool copyInto(QFile& source, QIODevice& target)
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
        const AtomicFile::Outcome stored =
            AtomicFile::Write(path, [&source](QIODevice& file) { return copyInto(source, file); });
        ok = stored.ok();
        // The folder takes no new file (no permission, no inode left): the
        // way in place.
        if (stored.failure == AtomicFile::Failure::CannotCreate)
            ok = writeInPlace(source, path);
    }
    if (ok)
        return true;
    const QString line = QStringLiteral("Failed to save file ") + QFileInfo(path).fileName();
    WriteLog(line.toLocal8Bit().toStdString());
    return false;
}

QByteArray KeyId(const QByteArray& publicKey)
{
    return QCryptographicHash::hash(publicKey, QCryptographicHash::Sha256).toHex();
}

bool AcceptedUnder(const QString& recordPath, const QByteArray& publicKey)
{
    if (publicKey.isEmpty())
        return false;
    QFile record(recordPath);
    // A record is one hex digest and a line break; anything longer is not one.
    return record.open(QIODevice::ReadOnly) && record.read(256).trimmed() == KeyId(publicKey);
}

bool RecordKey(const QString& recordPath, const QByteArray& publicKey)
{
    return AtomicFile::Write(recordPath, KeyId(publicKey) + '\n').ok();
}

bool ForgetKey(const QString& recordPath)
{
    return QFile::remove(recordPath) || !QFileInfo::exists(recordPath);
}

bool Usable(const QString& libraryPath, const QString& recordPath, bool keyConfigured,
            const QByteArray& publicKey)
{
    if (!QFileInfo(libraryPath).isFile())
        return false;
    return !keyConfigured || AcceptedUnder(recordPath, publicKey);
}

} // namespace LibraryStore
