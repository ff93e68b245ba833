#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>

// The publisher's Ed25519 key. The private key signs library.db; it belongs
// on the machine that publishes, never on the web server. The launcher gets
// only the public key.
class SigningKey
{
public:
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // Writes a new private key as PEM to path, readable by its owner only
    // (0600). Refuses when path exists, so a key is never lost by mistake.
    static bool Create(const QString& path, QString* publicKeyBase64, QString* error);

    // The key in the PEM file at path, or null with error set.
    static std::unique_ptr<SigningKey> Load(const QString& path, QString* error);

    // Base64 of the raw 32-byte public key, as kel_portal.ini takes it.
    QString publicKeyBase64() const;

    // The raw 64-byte signature of message; empty on failure.
    QByteArray sign(QByteArrayView message) const;

    // Writes the detached signature of the file at path to sigPath (through
    // a temporary name, so a reader sees the old or the new signature).
    bool signFile(const QString& path, const QString& sigPath, QString* error) const;

private:
    struct Private;
    explicit SigningKey(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};
