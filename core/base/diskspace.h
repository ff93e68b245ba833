#pragma once

#include <QByteArrayView>
#include <QString>

class QFile;

// Room on a disk, the one way the launcher measures and words it: the
// window's question before a download, an unattended run's check, and a
// transfer that meets a full disk.
namespace DiskSpace {

// Bytes the launcher may still write on the disk that holds path, from
// its deepest folder that exists: blocks the system keeps for its own
// user are not counted, as the launcher cannot use them. -1 when unknown.
qint64 FreeBytesFor(const QString& path);

// True for the errors of a write that found the disk full: no space left,
// or the user's quota reached.
bool IsFullDisk(int error);

// After a write to file that fell short: why. The toolkit reports a write
// the system took only part of as a success of fewer bytes, with no error,
// so the rest is offered once more, straight to the system, and its error
// is the answer (0 when the rest went through after all).
int ShortWriteError(QFile& file, QByteArrayView rest);

// "not enough space on the disk: 4 MiB more needed", the MiB rounded up.
QString NotEnoughText(quint64 missingBytes);

} // namespace DiskSpace
