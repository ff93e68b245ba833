#pragma once

#include "download/digest.h"
#include "library/gameinfo.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

// What a kept partial file was fetched for. It is written beside the
// partial file when the server's answer arrives, and a later run continues
// the partial file only when all of it still holds: same URL, same
// expected digest and size, and a validator the server can compare with.
struct PartialInfo
{
    QString url;
    QString crc;
    quint64 size = 0;
    QByteArray etag;
    QByteArray lastModified;

    // The validator for If-Range: the entity tag when the server gave a
    // strong one, otherwise the modification time; empty when neither.
    QByteArray validator() const;
};

// The receiving end of one transfer. Bytes go to a partial file beside the
// target (never at the target itself) as they arrive, while their digest
// is computed, so memory use does not grow with the file. The
// target is replaced, atomically, only when the transfer succeeded, the
// digest is the expected one and every byte reached the disk; otherwise the
// partial file is dropped, or kept for the next run when suspend() is used.
//
// The folders of the target are made only once a byte is written, and
// those made for a partial file that is then dropped are removed again, so
// a failed transfer leaves no empty folder behind.
class StreamingFile
{
public:
    // The start of reason() for content that is not what the signed
    // library names.
    static constexpr char kNotSigned[] = "not the file the signed library names";

    StreamingFile();
    ~StreamingFile(); // drops whatever was neither committed nor suspended
    StreamingFile(const StreamingFile&) = delete;
    StreamingFile& operator=(const StreamingFile&) = delete;

    // Name of the partial file, and of its description, for a target.
    static QString PartialPath(const QString& localPath);
    static QString InfoPath(const QString& localPath);
    // True for a name that only these files use.
    static bool IsPartialName(const QString& fileName);
    // Removes a kept partial file and its description. With game, links at
    // the game's own folders are the player's and are followed.
    static void RemovePartial(const QString& localPath, const GameInfo* game = nullptr);

    // The game the files belong to: a link at its uuid folder or its game
    // folder is the player's (a game moved to another disk) and is followed;
    // any other link on the way refuses the file. Without a game, only the
    // uuid folder may be a link.
    void setGame(const GameInfo* owner) { game = owner; }

    // Starts receiving for localPath from its first byte, dropping any kept
    // partial file. Returns false when the target may not be written (a
    // link on the way; reason() says so); bytes are then still counted and
    // hashed, but finish() stores nothing.
    bool open(const QString& localPath);

    // The SHA-256 the content must have (from a signed library); empty:
    // the MD5 given to finish() decides. Set before open() or resume(): it
    // chooses how the bytes are hashed.
    void setExpectedSha256(const QString& expected) { sha256 = expected; }

    // Like open(), but continues a partial file kept for the same content:
    // its bytes are hashed first. Returns the count of bytes kept (0 when
    // nothing could be continued; the partial file is then dropped). A
    // partial file longer than the expected size is dropped. cancel, when
    // set during the hashing, stops it and nothing is kept.
    // On success, *kept receives the description of the kept bytes.
    quint64 resume(const QString& localPath, const PartialInfo& expected,
                   const std::atomic_bool* cancel = nullptr, PartialInfo* kept = nullptr);

    // Records what the partial file is for, so a later run may continue it.
    // Without a validator the partial file cannot be continued safely and
    // is dropped on suspend().
    void describe(const PartialInfo& info);

    // Throws away what arrived: the server sends the file from its start.
    void restart();

    // Returns false when the bytes could not all be written (disk full, no
    // permission, a link on the way); the transfer should stop then.
    bool write(const QByteArray& data);

    quint64 received() const { return count; }
    QString digest() const; // lower-case hexadecimal digest of the bytes so far
    bool writeFailed() const { return failed; }
    bool isRefused() const { return refused; } // a link on the way: nothing is written
    QString reason() const { return failure; } // why the file was not stored

    // A check of the complete content before it replaces the target (the
    // manifest must open as a database); false with a reason refuses it.
    using ContentCheck = std::function<bool(const QString& partialPath, QString* reason)>;

    // Commits the file when transferSucceeded, the content is the expected
    // one (with an expected SHA-256, its SHA-256 equals that and expectedCrc
    // is ignored; otherwise expectedCrc is empty or equals the MD5, letter
    // case ignored), check (when given) accepts it, and every write reached
    // the file. Returns true when the file is
    // now stored at its path; otherwise reason() says why not.
    bool finish(bool transferSucceeded, const QString& expectedCrc,
                const ContentCheck& check = ContentCheck());

    // Drops the partial file without touching the target.
    void discard();

    // Keeps the partial file and its description for the next run, when
    // there is something worth keeping; drops it otherwise.
    void suspend();

private:
    // Forgets the previous file and starts counting for localPath.
    void startFor(const QString& localPath);
    bool ensureOpen();
    bool linkOnTheWay(const QString& path, QString* reason) const;
    void closeFile();
    void removeMadeFolders();

    QString target;
    const GameInfo* game = nullptr;
    std::unique_ptr<QFile> file;
    Digest hash{Digest::Algorithm::Md5};
    QString sha256;
    quint64 count = 0;
    bool failed = false;
    bool refused = false;
    bool described = false;
    QString failure;
    QStringList madeFolders; // made for this file, deepest last
};
