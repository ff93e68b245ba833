#pragma once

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

private:
    bool readAt(QFile& from, quint64 offset, qint64 length);
    bool writeBuffer(qint64 length);
    bool writeAt(QByteArrayView bytes);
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
};
