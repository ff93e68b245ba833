#include "download/fileverify.h"

#include "download/md5hash.h"

#include <QFile>
#include <QFileInfo>

namespace {

constexpr qint64 kChunkSize = 1 << 20;

} // namespace

QString fileHash(const QString& path, const std::atomic_bool* cancel)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    Md5Hash hash;
    QByteArray chunk(kChunkSize, Qt::Uninitialized);
    for (;;) {
        // A chunk takes a few milliseconds, so a cancel is seen at once.
        if (cancel && cancel->load())
            return QString();
        const qint64 count = file.read(chunk.data(), chunk.size());
        if (count < 0)
            return QString();
        if (count == 0)
            break;
        hash.addData(QByteArrayView(chunk.constData(), count));
    }
    return hash.hex();
}

bool IsVerified(const DownloadItem& item, const std::atomic_bool* cancel)
{
    if (!QFileInfo::exists(item.localPath))
        return false;
    if (item.editable)
        return true;
    const QString digest = fileHash(item.localPath, cancel);
    if (cancel && cancel->load())
        return false;
    return digest.compare(item.crc, Qt::CaseInsensitive) == 0;
}
