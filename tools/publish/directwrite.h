#pragma once

#include <QByteArrayView>
#include <QString>

// Writes a new file of a tree from aligned pieces without copying them
// into the page cache where the file system allows it (O_DIRECT on
// Linux). A published tree is written once, made durable with one syncfs
// and then read by the server at its own pace: caching its bytes on the
// way in only costs the copy, which was most of a first publish's
// processor time. Where direct writes are refused (tmpfs, some network
// file systems, an offset or a tail that is not aligned), the rest of the
// file is written through the page cache as usual: same bytes, same
// durability once the tree is synced.
class DirectWrite
{
public:
    static constexpr qsizetype kAlign = 4096;

    // fd: a file open for writing at offset 0, left open by this object.
    // Without bypass, everything goes through the page cache: a small
    // file's direct write would wait for the disk for a few KiB.
    DirectWrite(int fd, bool bypass);

    // Appends piece; false with the reason in words when it cannot.
    bool write(QByteArrayView piece, QString* reason);
    // Whether pieces still go around the page cache.
    bool direct() const { return bypass; }

private:
    bool writeAll(const char* data, qsizetype size, QString* reason);
    void stopBypass();

    int fd;
    bool bypass = false;
    qint64 written = 0;
};
