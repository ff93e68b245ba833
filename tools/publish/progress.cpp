/*
 * Counts copied files and bytes under one lock and prints while still holding it, so lines from
 * different threads never mix.
 */
#include "progress.h"

namespace {
const qint64 kLineEvery = 64LL << 20;
}

Progress::Progress(QTextStream& stream, int fileCount, qint64 byteCount)
    : out(stream), totalFiles(fileCount), totalBytes(byteCount)
{
}

void Progress::bytesCopied(const QString& path, qint64 bytes)
{
    const std::lock_guard<std::mutex> hold(lock);
    doneBytes += bytes;
    sinceLine += bytes;
    // The count runs across all files being copied, so the path printed is whichever one crossed
    // the 64 MiB mark.
    if (sinceLine >= kLineEvery) {
        sinceLine = 0;
        out << "copying " << path << ": " << doneFiles << "/" << totalFiles << " files, "
            << doneBytes << "/" << totalBytes << " bytes done" << Qt::endl;
    }
}

void Progress::fileDone(const QString& path)
{
    const std::lock_guard<std::mutex> hold(lock);
    ++doneFiles;
    sinceLine = 0;
    out << "copied " << path << ": " << doneFiles << "/" << totalFiles << " files, " << doneBytes
        << "/" << totalBytes << " bytes done" << Qt::endl;
}
