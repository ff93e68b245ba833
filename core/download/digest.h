#pragma once

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <atomic>

#include <memory>

// An incremental digest of one of the algorithms the launcher checks files
// with: MD5 (the digests every server publishes) or SHA-256 (the digests a
// signed library pins). Verification and transfers hash every byte of a
// game, so OpenSSL's libcrypto does the work, with its assembler code and
// the processor's SHA instructions where there are some.
class Digest
{
public:
    enum class Algorithm
    {
        Md5,
        Sha256
    };

    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    // Moved, a digest keeps its state: bytes hashed on one thread may be
    // continued on another.
    Digest(Digest&& other) noexcept;
    Digest& operator=(Digest&& other) noexcept;

    Algorithm algorithm() const { return algo; }

    // Starts over, optionally with another algorithm.
    void reset();
    void reset(Algorithm algorithm);
    void addData(QByteArrayView data);

    // Lower-case hexadecimal digits of the bytes added since the last reset
    // (32 for MD5, 64 for SHA-256). Does not change the state, so more data
    // may follow.
    QString hex() const;

    // The algorithm that checks a file whose expected SHA-256 is sha256:
    // SHA-256 when one is given, MD5 otherwise.
    static Algorithm For(const QString& sha256)
    {
        return sha256.isEmpty() ? Algorithm::Md5 : Algorithm::Sha256;
    }

private:
    struct Private;
    std::unique_ptr<Private> d;
    Algorithm algo;
};

// Adds the whole content of the file at path to each of hashes, read in
// chunks so its size does not bound the memory used; *count (when given)
// receives the bytes added. False when the file cannot be read to its end
// (*error, when given, says why), or when cancel is set while reading
// (checked between chunks of 1 MiB, a few milliseconds each). The one loop
// that reads a file for its digests.
bool HashFile(const QString& path, const QList<Digest*>& hashes,
              const std::atomic_bool* cancel = nullptr, quint64* count = nullptr,
              QString* error = nullptr);
inline bool HashFile(const QString& path, Digest& hash, const std::atomic_bool* cancel = nullptr,
                     quint64* count = nullptr)
{
    return HashFile(path, QList<Digest*>{&hash}, cancel, count);
}

// The digest of a whole file (see HashFile); empty when it cannot be read
// or cancel was set.
QString FileDigest(const QString& path, Digest::Algorithm algorithm,
                   const std::atomic_bool* cancel = nullptr);
