#include "download/streamingfile.h"

#include "library/gamepaths.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

StreamingFile::StreamingFile() = default;

StreamingFile::~StreamingFile()
{
    discard();
}

bool StreamingFile::open(const QString& localPath, const QString& expectedSha256)
{
    discard();
    sha256 = expectedSha256;
    hash.reset(Digest::For(sha256));
    count = 0;
    writeFailed = false;
    // A link on the way would take the file, or the folders made for it,
    // to wherever the link points.
    if (GamePaths::PassesThroughLink(localPath))
        return false;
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
    // On a full disk the system may take only part of a write without
    // reporting an error, and the save file would then commit the shortened
    // content; any write that falls short keeps the file from being stored.
    if (file && file->write(data) != data.size())
        writeFailed = true;
}

QString StreamingFile::digest() const
{
    return hash.hex();
}

bool StreamingFile::finish(bool transferSucceeded, const QString& expectedCrc)
{
    if (!file)
        return false;
    bool wanted = transferSucceeded;
    if (!sha256.isEmpty())
        wanted = wanted && digest().compare(sha256, Qt::CaseInsensitive) == 0;
    else
        wanted = wanted &&
                 (expectedCrc.isEmpty() || digest().compare(expectedCrc, Qt::CaseInsensitive) == 0);
    if (!wanted || writeFailed) {
        discard();
        return false;
    }
    const bool stored = file->commit();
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
