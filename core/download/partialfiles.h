#pragma once

#include "download/downloaditem.h"
#include "library/gameinfo.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

// What a kept partial file was fetched for. It is written beside the
// partial file when the server's answer arrives, and a later run continues
// the partial file only when all of it still holds: same URL, same
// expected digest and size, and a validator the server can compare with.
struct PartialInfo
{
    QString url;
    QString digest; // the expected SHA-256 where the library signs one, else the MD5
    quint64 size = 0;
    QByteArray etag;
    QByteArray lastModified;

    // The validator for If-Range: the entity tag when the server gave a
    // strong one, otherwise the modification time; empty when neither.
    QByteArray validator() const;
};

// The partial files of one game: bytes of a file still arriving wait at
// "<target>.kelpart", and "<target>.kelpart.meta" says what they are for.
// This is the one place that names them, reads and writes the description,
// removes them and finds those no run will continue. It always knows the
// game, because the game decides which links on the way are the player's
// (followed) and which are not (never written through, never removed
// through).
class PartialFiles
{
public:
    explicit PartialFiles(const GameInfo& game);

    static QString PartialPath(const QString& localPath);
    static QString InfoPath(const QString& localPath);
    // True for a file name that only these files use.
    static bool IsPartialName(const QString& fileName);

    // Why writing path would pass through a link the player did not make;
    // empty when none lies on the way (the path's last part included).
    QString linkOnTheWay(const QString& path) const;

    // Removes the partial file of localPath and its description, unless a
    // link the player did not make lies on the way.
    void remove(const QString& localPath) const;

    // The count of bytes of a kept partial file that may be continued for
    // expected: it and its description are plain files (no link), the
    // description matches expected and names a validator, and the partial
    // is shorter than the file (a partial as long as the file or longer
    // cannot be continued). 0 when there is none; *kept then is untouched.
    quint64 keptFor(const QString& localPath, const PartialInfo& expected, PartialInfo* kept) const;

    // Writes the description of localPath's partial file, never through a
    // link. False when it could not be written.
    bool describe(const QString& localPath, const PartialInfo& info) const;

    // Removes partial files in the game folder whose target is none of
    // wanted's: no run will continue them. Links are not entered.
    void dropStale(const QList<DownloadItem>& wanted) const;

    // Opens path as mode says without following a link at its last part
    // (a link there fails the open). Write modes create the file.
    static bool OpenNoFollow(QFile& file, const QString& path, QIODevice::OpenMode mode);

private:
    GameInfo game;
};
