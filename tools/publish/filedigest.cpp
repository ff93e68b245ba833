/*
 * Computes a file's MD5, and its SHA-256 when asked, in one pass over the content, and sets the
 * results only after the whole reading has succeeded.
 */
#include "filedigest.h"

#include "download/digest.h"

bool FileDigests(const QString& path, QString* md5, qint64* size, QString* error, QString* sha256)
{
    Digest hash(Digest::Algorithm::Md5);
    Digest strong(Digest::Algorithm::Sha256);
    QList<Digest*> hashes{&hash};
    if (sha256)
        hashes.append(&strong);
    quint64 total = 0;
    if (!HashFile(path, hashes, nullptr, &total, error))
        return false;
    *md5 = hash.hex();
    *size = qint64(total);
    if (sha256)
        *sha256 = strong.hex();
    return true;
}
