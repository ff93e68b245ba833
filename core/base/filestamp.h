#pragma once

#include <QString>
#include <QtGlobal>

// What the system says about a file without reading it: which file it is
// and when it last changed. Two stamps of one file that compare equal mean
// no write, truncation or replacement reached it in between (the change
// time moves with every write, also through a mapping, and cannot be set
// back from outside). Invalid where the system has no such times.
//
// A file changed moments before its stamp was taken may change again with
// no visible difference: the system's clock for these times moves in steps
// (of a few milliseconds), so a write within the same step leaves them as
// they were. Only a settled stamp says the bytes stay as they are while it
// compares equal.
struct FileStamp
{
    // A change this long before the stamp is past any step of the clock.
    static constexpr qint64 kSettledNs = qint64(2) * 1000000000;

    bool valid = false;
    quint64 device = 0;
    quint64 inode = 0;
    quint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    qint64 takenNs = 0; // when the stamp was taken, on the same clock

    bool settled() const { return valid && takenNs - qMax(modifiedNs, changedNs) >= kSettledNs; }

    static FileStamp Of(int fd);
    static FileStamp Of(const QString& path);

    bool operator==(const FileStamp& other) const
    {
        return valid && other.valid && device == other.device && inode == other.inode &&
               size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
    }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};
