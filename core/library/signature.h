#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Ed25519 signatures of published files. The publisher signs library.db with
// a private key kept off the server; the launcher holds only the public key
// (base64 of its raw 32 bytes in kel_portal.ini) and uses a library only
// when its detached signature (the raw 64 bytes, library.db.sig) verifies.
namespace Signature {

inline constexpr int PublicKeySize = 32;
inline constexpr int SignatureSize = 64;

// The raw key from its base64 text (blanks around it ignored); empty when
// the text is not base64 of exactly 32 bytes.
QByteArray ParsePublicKey(const QString& base64);

// True when signature is a valid Ed25519 signature of message by publicKey
// (the raw 32 bytes). Any malformed argument gives false.
bool Verify(QByteArrayView message, QByteArrayView signature, const QByteArray& publicKey);

} // namespace Signature
