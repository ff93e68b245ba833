#pragma once

#include "publishtypes.h"

#include <QFileInfo>

class DigestRecord;

// Reading the content folder without ever leaving it: every symbolic link is
// resolved and must point to an existing entry inside SOURCE.
class SourceWalk
{
public:
    // sourceRoot: the SOURCE folder as given; it must exist. record, when
    // given, gives the digests of files unchanged since the last publish.
    // With deferDigests, a file the record does not know is not read: its
    // digests are learned when it is copied (SourceFile::digested false).
    explicit SourceWalk(const QString& sourceRoot, DigestRecord* record = nullptr,
                        bool deferDigests = false);

    // The canonical form of entry once links are followed, or an empty text
    // (and a problem added) when it is a broken link or leaves SOURCE.
    QString resolve(const QFileInfo& entry, Problems& problems) const;

    // Every file below folder, with paths relative to it, digested, sorted
    // by path. Problems: links leaving SOURCE or looping, entries that are
    // neither file nor folder, unreadable files, unsafe names.
    QList<SourceFile> files(const QString& folder, Problems& problems) const;

    // Reads a whole (small) file, such as an icon, checking it like files().
    bool readAll(const QString& path, QByteArray* data, Problems& problems) const;

private:
    // A file found by the walk, digested after it.
    struct Found
    {
        SourceFile file;
        QString canonical;
        bool read = false;
        QString error;
    };
    void walk(const QString& folder, const QString& prefix, QStringList& openFolders,
              QList<Found>& out, Problems& problems) const;

    QString root;
    DigestRecord* record = nullptr;
    bool defer = false;
};
