/*
 * Makes, loads and uses an Ed25519 key through OpenSSL. Create() writes a new key to disk and
 * gives back its public half; Load() reads such a file into a SigningKey, which then signs
 * messages through sign() and files through signFile(), the latter mapping the file and putting
 * the signature in place under its final name once it is complete. Failures come back as false,
 * null or an empty value, with a message where the method takes error.
 */
#include "signing.h"

#include "replacefile.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Sole owner of the OpenSSL key; a copy of this struct would free it twice. EVP_PKEY_free()
// accepts null.
struct SigningKey::Private
{
    EVP_PKEY* key = nullptr;
    ~Private() { EVP_PKEY_free(key); }
};

SigningKey::SigningKey(std::unique_ptr<Private> data) : d(std::move(data)) {}

// Defined here because unique_ptr can delete Private only where that type is complete.
SigningKey::~SigningKey() = default;

namespace {

QString rawPublicBase64(EVP_PKEY* key)
{
    // An Ed25519 public key is 32 bytes, which makes 44 characters of Base64.
    unsigned char raw[32];
    size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw)
        return QString();
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(raw), int(length)).toBase64());
}

} // namespace

bool SigningKey::Create(const QString& path, QString* publicKeyBase64, QString* error)
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    const bool made =
        context && EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_keygen(context, &key) == 1;
    EVP_PKEY_CTX_free(context);
    if (!made) {
        *error = QStringLiteral("cannot make an Ed25519 key");
        return false;
    }
    // Frees key on every return below.
    Private holder;
    holder.key = key;

    BIO* pem = BIO_new(BIO_s_mem());
    QByteArray text;
    if (pem && PEM_write_bio_PrivateKey(pem, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        // data points into the BIO's own memory, so the bytes are copied before BIO_free().
        char* data = nullptr;
        const long size = BIO_get_mem_data(pem, &data);
        text = QByteArray(data, int(size));
    }
    BIO_free(pem);
    if (text.isEmpty()) {
        *error = QStringLiteral("cannot write the key as PEM");
        return false;
    }

    // O_EXCL: an existing file, or a link put in its place, is never
    // replaced; the mode is set at creation, so the key is never readable
    // by others, not even for a moment.
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = errno == EEXIST ? QStringLiteral("exists already; a key is never overwritten")
                                 : QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    qsizetype written = 0;
    // write() may take only part of the text; the loop goes on from there, and an error or 0
    // leaves written short, which the check below notices.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.constData() + written, size_t(text.size() - written));
        if (n <= 0)
            break;
        written += n;
    }
    const bool ok = written == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    // A partial file is removed, also because O_EXCL would refuse the next try at this path.
    if (!ok) {
        ::unlink(name.constData());
        *error = QStringLiteral("cannot write the key");
        return false;
    }
    *publicKeyBase64 = rawPublicBase64(key);
    return true;
}

std::unique_ptr<SigningKey> SigningKey::Load(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return nullptr;
    }
    const QByteArray text = file.readAll();
    BIO* pem = BIO_new_mem_buf(text.constData(), int(text.size()));
    EVP_PKEY* key = pem ? PEM_read_bio_PrivateKey(pem, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(pem);
    // A well-formed PEM key of another type, such as RSA, is refused as well; key may be null in
    // this branch, which EVP_PKEY_free() ignores.
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        *error = QStringLiteral("is not an Ed25519 private key in PEM form");
        return nullptr;
    }
    auto data = std::make_unique<Private>();
    data->key = key;
    return std::unique_ptr<SigningKey>(new SigningKey(std::move(data)));
}

QString SigningKey::publicKeyBase64() const
{
    return rawPublicBase64(d->key);
}

QByteArray SigningKey::sign(QByteArrayView message) const
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    size_t length = sizeof signature;
    // Ed25519 takes no separate digest, hence the null type, and OpenSSL signs the whole message
    // in one call.
    const bool ok = context &&
                    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, d->key) == 1 &&
                    EVP_DigestSign(context, signature, &length,
                                   reinterpret_cast<const unsigned char*>(message.data()),
                                   size_t(message.size())) == 1;
    EVP_MD_CTX_free(context);
    if (!ok || length != sizeof signature)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(signature), int(length));
}

bool SigningKey::signFile(const QString& path, const QString& sigPath, QString* error) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    // sign() needs the whole file at once; mapping spares a copy of it in a buffer. An empty file
    // cannot be mapped and so is refused.
    uchar* mapped = file.size() > 0 ? file.map(0, file.size()) : nullptr;
    if (!mapped) {
        *error = QStringLiteral("%1: cannot be read").arg(path);
        return false;
    }
    const QByteArray signature =
        sign(QByteArrayView(reinterpret_cast<const char*>(mapped), file.size()));
    file.unmap(mapped);
    if (signature.isEmpty()) {
        *error = QStringLiteral("%1: cannot be signed").arg(path);
        return false;
    }
    // Each failure after opening this file removes it again, so no unfinished signature stays
    // beside sigPath.
    const QString temporary = ReplaceFile::TemporaryName(sigPath);
    QFile out(temporary);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(signature) != signature.size() || !out.flush()) {
        *error = QStringLiteral("%1: %2").arg(temporary, out.errorString());
        out.close();
        QFile::remove(temporary);
        return false;
    }
    out.close();
    if (!ReplaceFile::Replace(temporary, sigPath, error)) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}
