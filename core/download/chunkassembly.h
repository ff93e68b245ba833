#pragma once

#include "base/filestamp.h"
#include "download/chunker.h"
#include "download/digest.h"
#include "download/downloaditem.h"
#include "library/gameinfo.h"

#include <QFile>
#include <QFuture>
#include <QString>

#include <memory>

// Writes a new version of a file into its partial file, chunk after chunk
// in file order, and puts it in place when the whole file's digest is the
// published one. Fetched chunks are checked against the SHA-256 the chunk
// index names before they are written, and so are bytes taken from the
// partial file itself; chunks of the old file were checked when it was cut
// and, when the whole file has a SHA-256, are not hashed a second time:
// that digest, computed on the way without reading the result again,
// decides before anything takes the old file's place.
//
// On a file system that copies on write, chunks of the old file are cloned
// instead of copied where their old and new offsets lie equally far into a
// block: consecutive chunks that moved by the same distance make one range,
// whose whole blocks are cloned and whose ends (less than a block each) are
// copied. Nothing of a cloned range is read, so the whole file's digest
// cannot be computed on the way; the check is then the chunks' own: fetched
// ones and those of the partial file checked before they are written, and
// those of the old file checked when they were cut, with the old file's
// stamp settled before the cut and unchanged until the file is finished
// (otherwise nothing is cloned, or the file is not put in place). Where a
// clone is refused (another file system, one that cannot, blocks that do
// not line up) the bytes are copied and checked as before.
//
// Writing in order keeps the partial file useful when a run is killed: it
// starts with the chunks assembled so far (followed by what it held
// before), and the next run finds them by cutting it.
class ChunkAssembly
{
public:
    enum class Copy
    {
        Written,  // the chunk is now in place
        Mismatch, // the source's bytes are not the chunk's: nothing written
        Failed,   // reading or writing failed; reason() says why
    };

    ChunkAssembly(const DownloadItem& item, const GameInfo* game);
    ~ChunkAssembly(); // keeps what was assembled
    ChunkAssembly(const ChunkAssembly&) = delete;
    ChunkAssembly& operator=(const ChunkAssembly&) = delete;

    // Opens the partial file without dropping what it holds; false with a
    // reason when it may not be written (a link on the way) or cannot be.
    bool open();

    static QString PartialPath(const QString& localPath);

    // Where the next chunk goes.
    quint64 position() const { return written; }

    // Copies chunk's bytes from sourcePath at sourceOffset to position()
    // when their SHA-256 is the chunk's. The source may be the partial file
    // itself at or after position(), or before it (bytes this assembly
    // wrote); at position() nothing needs to be written.
    Copy reuse(const QString& sourcePath, quint64 sourceOffset, const Chunk& chunk);

    // Appends bytes already checked against the chunk's SHA-256.
    bool append(const QByteArray& data);

    // Ends the file at position(), checks its digest against the item's,
    // writes it to the disk and puts it in place of the old file. False
    // with reason(); damaged() tells a wrong digest from a failed write.
    // The partial file is dropped when the digest is wrong.
    bool finish();

    // Drops the partial file.
    void discard();

    QString reason() const { return failure; }
    bool damaged() const { return wrongDigest; }
    // The last failure was a full disk (or quota): NotEnoughSpace.
    bool diskFull() const { return fullDisk; }

    // The size the new file will have (the chunk index's total), for the
    // words of a full disk.
    void setTotal(quint64 bytes) { total = bytes; }
    // A public key vouches for the item's SHA-256 (the words of a mismatch
    // say so).
    void setSignedLibrary(bool isSigned) { signedLibrary = isSigned; }
    // The old file's stamp from before it was cut: its chunks may be
    // cloned while it stays the same. Without one nothing is cloned.
    void setSourceStamp(const FileStamp& stamp) { cutStamp = stamp; }

    // Bytes of the new file that share the old file's blocks.
    quint64 clonedBytes() const { return cloned; }

private:
    enum class Cloning
    {
        Untried,
        Works,
        Refused,
    };
    // Old-file chunks waiting to be cloned as one range.
    struct Run
    {
        quint64 from = 0;
        quint64 to = 0;
        quint64 length = 0;
    };

    bool openSource(const QString& path);
    bool clonable(quint64 sourceOffset) const;
    bool flushRun();
    bool copyRange(quint64 from, quint64 to, quint64 length, bool hash);
    bool readAt(QFile& from, quint64 offset, qint64 length);
    bool writeBuffer(qint64 length);
    bool writeAt(QByteArrayView bytes);
    bool writeAt(quint64 at, QByteArrayView bytes);
    void addToWhole(QByteArrayView bytes);
    void startWriteback();

    DownloadItem item;
    const GameInfo* game;
    std::unique_ptr<QFile> out;
    std::unique_ptr<QFile> source; // the last file read from
    QString sourcePath;
    QByteArray buffer;
    QByteArray spare; // hashed into whole while buffer is read into
    QByteArray held;  // a fetched chunk being hashed into whole
    Digest whole;
    QFuture<void> pending;
    quint64 written = 0;
    quint64 handedOver = 0; // bytes before it are being written to the disk
    QString failure;
    bool wrongDigest = false;
    bool fullDisk = false;
    bool signedLibrary = false;
    quint64 total = 0;
    FileStamp cutStamp;
    bool sourceAsCut = false; // the open source is the old file as it was cut
    bool sourceLost = false;  // bytes of a cloned range could not be copied
    Cloning cloning = Cloning::Untried;
    quint64 granule = 0;
    bool byChunks = false; // a range was cloned: no whole-file digest
    Run run;
    quint64 cloned = 0;
};
