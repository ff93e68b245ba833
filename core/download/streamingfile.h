#pragma once

#include "download/md5hash.h"
#include "library/gameinfo.h"

#include <QByteArray>
#include <QString>

#include <memory>

class QSaveFile;

// The receiving end of one transfer: bytes go to a temporary file beside
// the target as they arrive while their MD5 digest is computed, so memory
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

    // Starts receiving for localPath, creating its folder. Returns false
    // when the temporary file cannot be created, or when a link the player
    // did not make lies on the way (GamePaths::PassesThroughLink; with game,
    // the game's own folders are the player's too; the reason is logged);
    // bytes are still counted and hashed then, but finish() stores nothing.
    bool open(const QString& localPath, const GameInfo* game = nullptr);

    void write(const QByteArray& data);

    quint64 received() const { return count; }
    QString digest() const; // lower-case hexadecimal MD5 of the bytes so far

    // Commits the file when transferSucceeded and either expectedCrc is
    // empty or equals the digest ignoring case, and every write reached the
    // file. Returns true when the file is now stored at its path.
    bool finish(bool transferSucceeded, const QString& expectedCrc);

    // Drops the temporary file without touching the target.
    void discard();

private:
    std::unique_ptr<QSaveFile> file;
    Md5Hash hash;
    quint64 count = 0;
    bool writeFailed = false;
};
