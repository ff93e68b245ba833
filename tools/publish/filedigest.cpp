#include "filedigest.h"

#include "download/digest.h"

#include <QFile>

bool FileMd5(const QString& path, QString* md5, qint64* size, QString* error, QString* sha256)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    Digest hash(Digest::Algorithm::Md5);
    Digest strong(Digest::Algorithm::Sha256);
    qint64 total = 0;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(buffer.data(), buffer.size());
        if (got < 0) {
            *error = file.errorString();
            return false;
        }
        if (got == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), got));
        if (sha256)
            strong.addData(QByteArrayView(buffer.constData(), got));
        total += got;
    }
    *md5 = hash.hex();
    *size = total;
    if (sha256)
        *sha256 = strong.hex();
    return true;
}
