#pragma once

#include <QString>
#include <QtGlobal>

// One file of a download run: where it comes from, where it goes, and what
// its content must be.
struct DownloadItem
{
    QString path;      // shown in the dialog's lines
    QString url;       // complete URL text on the server
    QString localPath; // relative to the working directory
    QString crc;       // expected MD5 in hexadecimal; empty for the manifest
    quint64 size = 0;  // expected size, only for the progress percentage
    bool editable = false;
};
