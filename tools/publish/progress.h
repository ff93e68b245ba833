#pragma once

#include <QString>
#include <QTextStream>

#include <mutex>

// Progress lines on standard output while files are copied:
//   copied <path>: <n>/<total> files, <bytes>/<total bytes> bytes done
// and, inside a large file, a line every few dozen megabytes. Files are
// copied on several threads at once: each call is one line whole.
class Progress
{
public:
    Progress(QTextStream& out, int totalFiles, qint64 totalBytes);

    void bytesCopied(const QString& path, qint64 bytes); // part of the current file
    void fileDone(const QString& path);

    int files() const { return doneFiles; }
    qint64 bytes() const { return doneBytes; }

private:
    QTextStream& out;
    int totalFiles;
    qint64 totalBytes;
    std::mutex lock;
    int doneFiles = 0;
    qint64 doneBytes = 0;
    qint64 sinceLine = 0;
};
