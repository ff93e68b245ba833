/*
 * Computes an MD5 digest piece by piece, with OpenSSL's EVP functions when KEL_HAVE_OPENSSL_MD5 is
 * defined and with QCryptographicHash otherwise. Either way Private holds the running state:
 * addData() feeds it, reset() starts it over, and hex() gives the digest of what was fed as
 * lower-case hexadecimal.
 */
#include "download/md5hash.h"

#if defined(KEL_HAVE_OPENSSL_MD5)
#include <openssl/evp.h>
#else
#include <QCryptographicHash>
#endif

#if defined(KEL_HAVE_OPENSSL_MD5)

struct Md5Hash::Private
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Private() { EVP_MD_CTX_free(context); }
};

Md5Hash::Md5Hash() : d(std::make_unique<Private>())
{
    reset();
}

void Md5Hash::reset()
{
    EVP_DigestInit_ex(d->context, EVP_md5(), nullptr);
}

void Md5Hash::addData(QByteArrayView data)
{
    if (!data.isEmpty())
        EVP_DigestUpdate(d->context, data.data(), size_t(data.size()));
}

QString Md5Hash::hex() const
{
    // Finishing a digest ends its context, so a copy is finished instead.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The chain stops at the first step that fails, a null copy included, so digest and length are
    // read only after all three succeeded.
    const bool done =
        copy && EVP_MD_CTX_copy_ex(copy, d->context) && EVP_DigestFinal_ex(copy, digest, &length);
    EVP_MD_CTX_free(copy);
    if (!done)
        return QString();
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

#else

struct Md5Hash::Private
{
    QCryptographicHash hash{QCryptographicHash::Md5};
};

Md5Hash::Md5Hash() : d(std::make_unique<Private>()) {}

void Md5Hash::reset()
{
    d->hash.reset();
}

void Md5Hash::addData(QByteArrayView data)
{
    d->hash.addData(data);
}

QString Md5Hash::hex() const
{
    return QString::fromLatin1(d->hash.result().toHex());
}

#endif

Md5Hash::~Md5Hash() = default;
