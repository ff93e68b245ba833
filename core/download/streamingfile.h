#pragma once

#include "download/digest.h"

#include <QByteArray>
#include <QString>

#include <memory>

class QSaveFile;

// The receiving end of one transfer: bytes go to a temporary file beside
// the target as they arrive while their digest is computed, so memory
// use does not grow with the file. The target is replaced, atomically, only
// when the transfer succeeded and the digest is the expected one; otherwise
// the temporary file is dropped and any older file at the target stays.
class StreamingFile
{
public:
    StreamingFile();
    ~StreamingFile(); // drops whatever was not committed
    StreamingFile(const StreamingFile&) = delete;
    StreamingFile& operator=(const StreamingFile&) = delete;

    // Starts receiving for localPath, creating its folder. The bytes are
    // hashed with SHA-256 when expectedSha256 is given (see finish()), with
    // MD5 otherwise. Returns false when the temporary file cannot be
    // created; bytes are still counted and hashed then, but finish() stores
    // nothing.
    bool open(const QString& localPath, const QString& expectedSha256 = QString());

    void write(const QByteArray& data);

    quint64 received() const { return count; }
    QString digest() const; // lower-case hexadecimal digest of the bytes so far

    // Commits the file when transferSucceeded, every write reached the file
    // and the content is the expected one: with an expectedSha256 given to
    // open(), its SHA-256 equals that (letter case ignored) and expectedCrc
    // is ignored;
    // otherwise expectedCrc is empty or equals the MD5 ignoring case.
    // Returns true when the file is now stored at its path.
    bool finish(bool transferSucceeded, const QString& expectedCrc);

    // Drops the temporary file without touching the target.
    void discard();

private:
    std::unique_ptr<QSaveFile> file;
    Digest hash{Digest::Algorithm::Md5};
    QString sha256;
    quint64 count = 0;
    bool writeFailed = false;
};
