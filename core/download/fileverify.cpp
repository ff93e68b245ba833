#include "download/fileverify.h"

#include "download/digest.h"

#include <QFileInfo>

QString fileHash(const QString& path, const std::atomic_bool* cancel)
{
    return FileDigest(path, Digest::Algorithm::Md5, cancel);
}

bool IsVerified(const DownloadItem& item, const std::atomic_bool* cancel)
{
    if (!QFileInfo::exists(item.localPath))
        return false;
    if (item.editable)
        return true;
    // A digest from a signed library outranks the MD5 next to it: MD5 says
    // nothing about who published the file.
    const bool bySha256 = !item.sha256.isEmpty();
    const QString digest = bySha256 ? FileDigest(item.localPath, Digest::Algorithm::Sha256, cancel)
                                    : fileHash(item.localPath, cancel);
    if (cancel && cancel->load())
        return false;
    return digest.compare(bySha256 ? item.sha256 : item.crc, Qt::CaseInsensitive) == 0;
}
