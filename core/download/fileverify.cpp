#include "download/fileverify.h"

#include "download/digest.h"

#include <QFileInfo>

QString fileHash(const QString& path)
{
    return FileDigest(path, Digest::Algorithm::Md5);
}

bool IsVerified(const DownloadItem& item)
{
    if (!QFileInfo::exists(item.localPath))
        return false;
    if (item.editable)
        return true;
    // A digest from a signed library outranks the MD5 next to it: MD5 says
    // nothing about who published the file.
    if (!item.sha256.isEmpty())
        return FileDigest(item.localPath, Digest::Algorithm::Sha256)
                   .compare(item.sha256, Qt::CaseInsensitive) == 0;
    return fileHash(item.localPath).compare(item.crc, Qt::CaseInsensitive) == 0;
}
