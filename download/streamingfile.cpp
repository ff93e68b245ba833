/*
 * Hashes a download while writing it, and puts it in place only if finish approves. The order is
 * open, write for each piece, then finish; until the commit QSaveFile keeps the bytes apart, so an
 * older file at the path survives a failure.
 */
#include "download/streamingfile.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

StreamingFile::StreamingFile() = default;

StreamingFile::~StreamingFile()
{
    discard();
}

bool StreamingFile::open(const QString& localPath)
{
    discard();
    hash.reset();
    count = 0;
    QDir().mkpath(QFileInfo(localPath).absolutePath());
    file = std::make_unique<QSaveFile>(localPath);
    if (!file->open(QIODevice::WriteOnly)) {
        file.reset();
        return false;
    }
    return true;
}

void StreamingFile::write(const QByteArray& data)
{
    if (data.isEmpty())
        return;
    hash.addData(data);
    count += quint64(data.size());
    // A short write puts the save file into its error state, so the commit
    // refuses it later.
    if (file)
        file->write(data);
}

QString StreamingFile::digest() const
{
    return hash.hex();
}

bool StreamingFile::finish(bool transferSucceeded, const QString& expectedCrc)
{
    if (!file)
        return false;
    // An empty expectedCrc skips the comparison, leaving transferSucceeded to decide.
    const bool wanted =
        transferSucceeded &&
        (expectedCrc.isEmpty() || digest().compare(expectedCrc, Qt::CaseInsensitive) == 0);
    if (!wanted) {
        discard();
        return false;
    }
    const bool stored = file->commit();
    // Let go even when the commit failed, so a second finish returns false.
    file.reset();
    return stored;
}

void StreamingFile::discard()
{
    if (!file)
        return;
    file->cancelWriting();
    file.reset();
}
