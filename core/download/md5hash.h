#pragma once

#include <QByteArrayView>
#include <QString>

#include <memory>

// An incremental MD5 digest. Verification and transfers hash every byte of
// a game, so where OpenSSL's libcrypto is available its assembler MD5 is
// used; otherwise Qt's. Both give the same digest.
class Md5Hash
{
public:
    Md5Hash();
    ~Md5Hash();
    Md5Hash(const Md5Hash&) = delete;
    Md5Hash& operator=(const Md5Hash&) = delete;

    void reset();
    void addData(QByteArrayView data);

    // 32 lower-case hexadecimal digits of the bytes added since the last
    // reset. Does not change the state, so more data may follow.
    QString hex() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
