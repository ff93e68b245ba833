/*
 * Computes MD5 and SHA-256 digests through OpenSSL's EVP interface, for data handed over piece by
 * piece or for whole files. A Digest owns one EVP context, which reset() initialises, addData()
 * feeds and hex() reads by way of a copy. HashFile() drives several digests from a single pass
 * over a file, and FileDigest() wraps it for one.
 */
#include "download/digest.h"

#include <QFile>

#include <openssl/evp.h>

struct Digest::Private
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Private() { EVP_MD_CTX_free(context); }
};

namespace {

const EVP_MD* evpFor(Digest::Algorithm algorithm)
{
    return algorithm == Digest::Algorithm::Sha256 ? EVP_sha256() : EVP_md5();
}

constexpr qint64 kChunkSize = 1 << 20;

} // namespace

Digest::Digest(Algorithm algorithm) : d(std::make_unique<Private>()), algo(algorithm)
{
    reset();
}

// Defaulted here because unique_ptr needs the complete Private to delete it. A moved-from digest
// has no context and may only be destroyed or assigned to.
Digest::~Digest() = default;
Digest::Digest(Digest&& other) noexcept = default;
Digest& Digest::operator=(Digest&& other) noexcept = default;

void Digest::reset()
{
    EVP_DigestInit_ex(d->context, evpFor(algo), nullptr);
}

void Digest::reset(Algorithm algorithm)
{
    algo = algorithm;
    reset();
}

void Digest::addData(QByteArrayView data)
{
    if (!data.isEmpty())
        EVP_DigestUpdate(d->context, data.data(), size_t(data.size()));
}

QString Digest::hex() const
{
    // Finishing a digest ends its context, so a copy is finished instead.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Any failing step, the copy's allocation included, gives an empty string, which equals no
    // real digest.
    const bool done =
        copy && EVP_MD_CTX_copy_ex(copy, d->context) && EVP_DigestFinal_ex(copy, digest, &length);
    EVP_MD_CTX_free(copy);
    if (!done)
        return QString();
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

bool HashFile(const QString& path, const QList<Digest*>& hashes, const std::atomic_bool* cancel,
              quint64* count, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    QByteArray chunk(kChunkSize, Qt::Uninitialized);
    quint64 total = 0;
    for (;;) {
        // Cancelling leaves *error and *count untouched, while the digests keep the chunks already
        // added: reset them before using them again.
        if (cancel && cancel->load())
            return false;
        // A 2.5 MiB file typically arrives as 1, 1 and 0.5 MiB; the next read returns 0 and ends
        // the loop.
        const qint64 n = file.read(chunk.data(), chunk.size());
        if (n < 0) {
            if (error)
                *error = file.errorString();
            return false;
        }
        if (n == 0)
            break;
        for (Digest* hash : hashes)
            hash->addData(QByteArrayView(chunk.constData(), n));
        total += quint64(n);
    }
    if (count)
        *count = total;
    return true;
}

QString FileDigest(const QString& path, Digest::Algorithm algorithm, const std::atomic_bool* cancel)
{
    Digest hash(algorithm);
    return HashFile(path, hash, cancel) ? hash.hex() : QString();
}
