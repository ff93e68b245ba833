#pragma once

#include <QByteArrayView>
#include <QString>

// The objects of one tree: every published file is also at
// objects/<first two hex digits>/<sha256> below the tree, named by its
// content, so caches may keep it for good. An object is never rewritten:
// once a name is there its bytes are final, and placing it again is a
// no-op; only a file of the wrong size (one a power cut left empty or
// short before its bytes reached the disk), or with verifyDigests one whose
// bytes are not the ones its name promises, is no object and is replaced.
// Objects are hard links wherever possible, so an object costs no space
// beside the path it is published under, or beside the same object in an
// older tree.
class ObjectStore
{
public:
    // tree: the tree being built. donor: another tree whose objects may be
    // linked instead of writing bytes again (the served tree), or empty.
    // verifyDigests: every object found in place is read and its SHA-256
    // checked before it is kept (--verify-all).
    ObjectStore(const QString& tree, const QString& donor, bool verifyDigests = false);

    // Absolute path of the object named sha256 in this tree.
    QString path(const QString& sha256) const;
    // Whether the object is here with size bytes (-1: any size but an
    // empty one, the empty content's object excepted).
    bool has(const QString& sha256, qint64 size = -1) const;

    // Makes the file at source (whose SHA-256 is sha256) the object: a
    // hard link, a copy where no link can be made.
    bool placeFile(const QString& sha256, const QString& source, QString* error);
    // Makes data (whose SHA-256 is sha256) the object, linking the donor's
    // copy when it has one, else writing the bytes.
    bool placeBytes(const QString& sha256, QByteArrayView data, QString* error);
    // Links the object of that name from the tree other, when other holds
    // it (with size bytes, when size is known); false (and no error) when it
    // does not.
    bool adopt(const QString& sha256, const QString& other, QString* error, qint64 size = -1);

    int written() const { return writtenCount; }

private:
    bool prepare(const QString& target, QString* error);
    bool intact(const QString& sha256, const QString& path, qint64 size) const;

    QString tree;
    QString donor;
    bool verify = false;
    int writtenCount = 0;
};
