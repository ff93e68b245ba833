#pragma once

#include "download/digest.h"
#include "download/itemoutcome.h"
#include "download/partialfiles.h"
#include "library/gameinfo.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// The receiving end of one transfer. Bytes go to a partial file beside the
// target (never at the target itself) as they arrive, while their digest
// is computed, so memory use does not grow with the file. The
// target is replaced, atomically, only when the transfer succeeded, the
// digest is the expected one and every byte reached the disk (a file that
// replaces none reaches it with the rest of the run, see finish()); otherwise the
// partial file is dropped, or kept for the next run when suspend() is used.
//
// The folders of the target are made only once a byte is written, and
// those made for a partial file that is then dropped are removed again, so
// a failed transfer leaves no empty folder behind.
class StreamingFile
{
public:
    // The game the files belong to: a link at its uuid folder or its game
    // folder is the player's (a game moved to another disk) and is followed;
    // any other link on the way refuses the file.
    explicit StreamingFile(const GameInfo& game);
    ~StreamingFile(); // drops whatever was neither committed nor suspended
    StreamingFile(const StreamingFile&) = delete;
    StreamingFile& operator=(const StreamingFile&) = delete;

    // Starts receiving for localPath from its first byte, dropping any kept
    // partial file. Returns false when the target may not be written (a
    // link on the way; outcome() is UnsafePath and reason() says why);
    // bytes are then still counted and hashed, but finish() stores nothing.
    bool open(const QString& localPath);

    // The SHA-256 the content must have (from a signed library); empty:
    // the MD5 given to finish() decides. Set before open() or continueKept():
    // it chooses how the bytes are hashed.
    void setExpectedSha256(const QString& expected) { sha256 = expected; }

    // Like open(), but continues localPath's kept partial file, whose
    // count bytes have already been hashed into hashed (see
    // PartialFiles::keptFor; the hashing may run on another thread). When
    // the partial file is no longer count bytes long or cannot be opened,
    // it starts from the first byte as open() does; the return value says
    // whether the kept bytes were taken.
    bool continueKept(const QString& localPath, Digest&& hashed, quint64 count);

    // Records what the partial file is for, so a later run may continue it.
    // Without a validator the partial file cannot be continued safely and
    // is dropped on suspend().
    void describe(const PartialInfo& info);

    // Throws away what arrived: the server sends the file from its start.
    void restart();

    // Returns false when the bytes could not all be written (disk full, no
    // permission, a link on the way); the transfer should stop then. A
    // full disk (or quota) is NotEnoughSpace, anything else CouldNotWrite.
    bool write(const QByteArray& data);

    quint64 received() const { return count; }
    // Of those, the bytes the partial file holds (fewer once a write failed).
    quint64 written() const { return onDisk; }
    QString digest() const;                  // lower-case hexadecimal digest of the bytes so far
    bool isUnsafe() const { return unsafe; } // a link on the way: nothing is written
    // Why the file was not stored: the outcome and its reason in words.
    ItemOutcome outcome() const { return failedAs; }
    QString reason() const { return failure; }

    // A check of the complete content before it replaces the target (the
    // manifest must open as a database); false with a reason refuses it.
    using ContentCheck = std::function<bool(const QString& partialPath, QString* reason)>;

    // Commits the file when transferSucceeded, the content is the expected
    // one (with an expected SHA-256, its SHA-256 equals that and expectedCrc
    // is ignored; otherwise expectedCrc is empty or equals the MD5, letter
    // case ignored), check (when given) accepts it, and every write reached
    // the file. Returns true when the file is now stored at its path;
    // otherwise outcome() and reason() say why not.
    bool finish(bool transferSucceeded, const QString& expectedCrc,
                const ContentCheck& check = ContentCheck());

    // Drops the partial file without touching the target.
    void discard();

    // Keeps the partial file and its description for the next run, when
    // there is something worth keeping; drops it otherwise.
    void suspend();

    const PartialFiles& partials() const { return partialFiles; }

private:
    // Forgets the previous file and starts counting for localPath.
    void startFor(const QString& localPath);
    bool ensureOpen();
    void fail(ItemOutcome outcome, const QString& reason);
    void closeFile();
    void removeMadeFolders();

    PartialFiles partialFiles;
    QString target;
    std::unique_ptr<QFile> file;
    Digest hash{Digest::Algorithm::Md5};
    QString sha256;
    quint64 count = 0;
    quint64 onDisk = 0;
    bool failed = false;
    bool unsafe = false;
    bool described = false;
    ItemOutcome failedAs = ItemOutcome::Stored;
    QString failure;
    QStringList madeFolders; // made for this file, deepest last
};
