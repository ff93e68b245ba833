/*
 * Decodes an Ed25519 public key and checks detached signatures with OpenSSL. The empty array
 * ParsePublicKey returns for bad text fails the size check in Verify, so it can be passed straight
 * on.
 */
#include "library/signature.h"

#include <openssl/evp.h>

namespace Signature {

QByteArray ParsePublicKey(const QString& base64)
{
    const QByteArray text = base64.trimmed().toLatin1();
    // Without the abort option Qt skips characters that are not base64, and a mistyped key could
    // still decode to some 32 bytes.
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != PublicKeySize)
        return QByteArray();
    return decoded.decoded;
}

bool Verify(QByteArrayView message, QByteArrayView signature, const QByteArray& publicKey)
{
    if (signature.size() != SignatureSize || publicKey.size() != PublicKeySize)
        return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.constData()),
        size_t(publicKey.size()));
    if (!key)
        return false;
    // Only a result of exactly 1 counts below, as OpenSSL reports errors with other values than 1,
    // some of them negative.
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 hashes the message itself: no digest is named, and the whole
    // message goes in one call.
    const bool valid =
        context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                         size_t(signature.size()),
                         reinterpret_cast<const unsigned char*>(message.data()),
                         size_t(message.size())) == 1;
    // Freeing a null context is allowed, so a failed allocation needs no branch of its own.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return valid;
}

} // namespace Signature
