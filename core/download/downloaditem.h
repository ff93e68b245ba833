#pragma once

#include "download/compressedform.h"

#include <QList>
#include <QString>
#include <QtGlobal>

// The sha256 of an item whose row should carry one (a key is configured)
// but does not: no file's digest equals it, so nothing is verified or stored.
inline const QString MissingSha256 = QStringLiteral("missing");

// One file of a download run: where it comes from, where it goes, and what
// its content must be.
struct DownloadItem
{
    QString path;      // shown in the dialog's lines
    QString url;       // complete URL text on the server
    QString localPath; // relative to the working directory
    QString crc;       // expected MD5 in hexadecimal; empty for the manifest
    QString sha256;    // expected SHA-256, lower-case hex; empty = not required.
                       // When set it alone decides whether the file is good.
    // Expected size (0: unknown): the percentage, the most bytes the body
    // may have, part of what a kept partial file must match to be
    // continued, and the room the file needs on the disk.
    quint64 size = 0;
    bool editable = false;
    // The path below the base of any server (url/port or a mirror); the
    // file is asked for there, or as the object its sha256 names.
    QString serverPath;
    // SHA-256 of the file's chunk index object (lower-case hex); empty when
    // the file is not published in chunks. A file with one that is missing
    // or differs is brought up to date from the chunks it lacks.
    QString chunksSha256;
    // The frames of the file's compressed object (CompressedForm), when the
    // tree has one; empty: only the plain object and the path are asked for.
    QList<CompressedForm::Frame> frames;
};
