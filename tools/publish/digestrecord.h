#pragma once

#include <QHash>
#include <QString>
#include <QtGlobal>

#include <mutex>

// What the last publish learned about each source file: its digests, and
// the identity and times of the file they were computed from (device,
// inode, size, modification and change times, to the nanosecond). A file
// that still matches all of them is taken as unchanged without reading
// it, so publishing again with nothing changed reads almost nothing.
//
// Kept in OUTPUT beside the trees, never in a served tree: it names paths
// on the publishing machine. Read before OUTPUT's lock is taken (the
// content folder is scanned first), which is safe: it is replaced in one
// rename, and every entry is checked against the file itself.
class DigestRecord
{
public:
    struct Digests
    {
        QString md5;
        QString sha256;
        qint64 size = 0;
    };

    static QString PathIn(const QString& output);

    // Starts from the record at path (none, unreadable or of another
    // version: empty). With trust false (--verify-all) every file is read
    // again, and the record is rewritten from what was read.
    DigestRecord(const QString& path, bool trust);

    // The digests of the file at canonicalPath: from the record when the
    // file matches its entry, otherwise read from the file. False when it
    // cannot be read (*error says why). May be called from several threads.
    bool digests(const QString& canonicalPath, Digests* out, QString* error);

    // The identity and times of a file, taken before it is read.
    struct Stamp
    {
        quint64 device = 0, inode = 0;
        qint64 size = 0, modified = 0, changed = 0; // times in ns
        bool operator==(const Stamp& other) const
        {
            return device == other.device && inode == other.inode && size == other.size &&
                   modified == other.modified && changed == other.changed;
        }
    };
    static bool Stat(const QString& path, Stamp* stamp);
    // The same of a file open for reading (its descriptor).
    static bool Stat(int descriptor, Stamp* stamp);

    // The digests of the file at canonicalPath when the file matches its
    // entry, without reading it; false otherwise (the reader learns them
    // and hands them to learned()). May be called from several threads.
    bool known(const QString& canonicalPath, Digests* out);

    // Digests learned by reading the file at canonicalPath, which had
    // before as its identity and times when the reading began and has it
    // still. May be called from several threads.
    void learned(const QString& canonicalPath, const Stamp& before, const Digests& digests);

    // Bytes read to learn digests (0 when every file matched the record).
    qint64 bytesRead() const { return read; }

    // Writes what this run learned (only files it saw), replacing the old
    // record in one rename.
    bool save(QString* error) const;

private:
    struct Entry : Stamp
    {
        Digests digests;
    };

    QString file;
    QHash<QString, Entry> previous;
    QHash<QString, Entry> seen;
    qint64 read = 0;
    qint64 startedNs = 0;
    mutable std::mutex lock;
};
