#include "download/fileverify.h"

#include "download/digest.h"

#include <QFileInfo>

bool IsVerified(const DownloadItem& item, const std::atomic_bool* cancel)
{
    if (!QFileInfo::exists(item.localPath))
        return false;
    if (item.editable)
        return true;
    // A digest from a signed library outranks the MD5 next to it: MD5 says
    // nothing about who published the file.
    const bool bySha256 = !item.sha256.isEmpty();
    const QString digest = FileDigest(item.localPath, Digest::For(item.sha256), cancel);
    if (digest.isEmpty() || (cancel && cancel->load()))
        return false;
    return digest.compare(bySha256 ? item.sha256 : item.crc, Qt::CaseInsensitive) == 0;
}
