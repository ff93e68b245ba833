#include "download/streamingfile.h"

#include "base/atomicfile.h"
#include "base/diskspace.h"
#include "base/programlog.h"

#include <QDir>
#include <QFileInfo>

#include <cstring>

StreamingFile::StreamingFile(const GameInfo& game) : partialFiles(game) {}

StreamingFile::~StreamingFile()
{
    discard();
}

void StreamingFile::startFor(const QString& localPath)
{
    discard();
    target = localPath;
    hash.reset(Digest::For(sha256));
    count = 0;
    onDisk = 0;
    failed = false;
    unsafe = false;
    described = false;
    failedAs = ItemOutcome::Stored;
    failure.clear();
    madeFolders.clear();
}

void StreamingFile::fail(ItemOutcome outcome, const QString& reason)
{
    failed = true;
    failedAs = outcome;
    failure = reason;
}

bool StreamingFile::open(const QString& localPath)
{
    startFor(localPath);
    // A link on the way would take the file, or the folders made for it,
    // to wherever the link points.
    QString why = partialFiles.linkOnTheWay(localPath);
    if (why.isEmpty())
        why = partialFiles.linkOnTheWay(PartialFiles::PartialPath(localPath));
    if (why.isEmpty())
        why = partialFiles.linkOnTheWay(PartialFiles::InfoPath(localPath));
    if (!why.isEmpty()) {
        unsafe = true;
        failedAs = ItemOutcome::UnsafePath;
        failure = QStringLiteral("not written: ") + why;
        WriteLog(
            QStringLiteral("Not writing %1: %2").arg(localPath, why).toLocal8Bit().toStdString());
        return false;
    }
    partialFiles.remove(localPath);
    return true;
}

bool StreamingFile::continueKept(const QString& localPath, Digest&& hashed, quint64 kept)
{
    const QString partialPath = PartialFiles::PartialPath(localPath);
    const QFileInfo partial(partialPath);
    if (kept == 0 || !partial.isFile() || quint64(partial.size()) != kept ||
        hashed.algorithm() != Digest::For(sha256)) {
        open(localPath);
        return false;
    }
    // Set up as for a fresh start, but keep the partial file this time.
    startFor(localPath);
    auto appended = std::make_unique<QFile>();
    if (!PartialFiles::OpenNoFollow(*appended, partialPath,
                                    QIODevice::WriteOnly | QIODevice::Append)) {
        open(localPath);
        return false;
    }
    file = std::move(appended);
    hash = std::move(hashed);
    count = kept;
    onDisk = kept;
    described = true;
    return true;
}

bool StreamingFile::ensureOpen()
{
    if (file)
        return true;
    if (unsafe || failed || target.isEmpty())
        return false;
    // The folders on the way are made now, and remembered so that a partial
    // file that is dropped takes them along.
    const QString folder = QFileInfo(target).path();
    QString prefix;
    for (const QString& part :
         QDir::cleanPath(folder).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        prefix = prefix.isEmpty() ? part : prefix + QLatin1Char('/') + part;
        if (prefix == QLatin1String("."))
            continue;
        if (QFileInfo::exists(prefix))
            continue;
        if (!QDir().mkdir(prefix))
            break;
        madeFolders.append(prefix);
    }
    auto opened = std::make_unique<QFile>();
    if (!PartialFiles::OpenNoFollow(*opened, PartialFiles::PartialPath(target),
                                    QIODevice::WriteOnly | QIODevice::Truncate)) {
        fail(ItemOutcome::CouldNotWrite,
             QStringLiteral("could not be written: ") + opened->errorString());
        return false;
    }
    file = std::move(opened);
    return true;
}

void StreamingFile::describe(const PartialInfo& info)
{
    if (!ensureOpen())
        return;
    described = partialFiles.describe(target, info) && !info.validator().isEmpty();
}

void StreamingFile::restart()
{
    hash.reset();
    count = 0;
    onDisk = 0;
    if (file) {
        file->resize(0);
        file->seek(0);
    }
}

bool StreamingFile::write(const QByteArray& data)
{
    if (data.isEmpty())
        return !failed;
    hash.addData(data);
    count += quint64(data.size());
    if (unsafe)
        return false;
    if (!ensureOpen())
        return false;
    // On a full disk the system may take only part of a write without
    // reporting an error; any write that falls short keeps the file from
    // being stored, and the rest offered once more tells why.
    if (failed)
        return false;
    const qint64 written = file->write(data);
    if (written == data.size()) {
        onDisk += quint64(written);
        return true;
    }
    const QByteArrayView rest = QByteArrayView(data).sliced(qMax<qint64>(written, 0));
    const int error = DiskSpace::ShortWriteError(*file, rest);
    if (written > 0)
        onDisk += quint64(written);
    if (DiskSpace::IsFullDisk(error))
        fail(ItemOutcome::NotEnoughSpace, DiskSpace::NotEnoughText(quint64(rest.size())));
    else
        fail(ItemOutcome::CouldNotWrite,
             QStringLiteral("could not be written: ") +
                 (error ? QString::fromLocal8Bit(std::strerror(error)) : file->errorString()));
    return false;
}

QString StreamingFile::digest() const
{
    return hash.hex();
}

bool StreamingFile::finish(bool transferSucceeded, const QString& expectedCrc,
                           const ContentCheck& check)
{
    if (unsafe || target.isEmpty()) {
        discard();
        return false;
    }
    if (!transferSucceeded) {
        fail(ItemOutcome::TransferFailed, QStringLiteral("the transfer did not complete"));
        discard();
        return false;
    }
    if (!sha256.isEmpty() && digest().compare(sha256, Qt::CaseInsensitive) != 0) {
        fail(ItemOutcome::NotSigned,
             QStringLiteral("not the file the signed library names (its SHA-256 differs)"));
        discard();
        return false;
    }
    if (sha256.isEmpty() && !expectedCrc.isEmpty() &&
        digest().compare(expectedCrc, Qt::CaseInsensitive) != 0) {
        fail(ItemOutcome::DigestMismatch,
             QStringLiteral("damaged in transfer (its digest is not the published one)"));
        discard();
        return false;
    }
    if (!ensureOpen() || failed || !file->flush()) {
        if (!failed && file && file->error() == QFileDevice::ResourceError)
            fail(ItemOutcome::NotEnoughSpace, DiskSpace::NotEnoughText(count - onDisk));
        else if (!failed)
            fail(ItemOutcome::CouldNotWrite, QStringLiteral("could not be written"));
        discard();
        return false;
    }
    file->close();
    QString refusal;
    if (check && !check(PartialFiles::PartialPath(target), &refusal)) {
        fail(ItemOutcome::Refused, refusal);
        discard();
        return false;
    }
    // The new content reaches the disk before the name points at it, or a
    // power cut could leave an empty file where a good one was; the rename
    // replaces the target in one step, so a reader sees the old file or the
    // new one, never a mix. A file that replaces nothing is renamed without
    // a wait of its own: the run that writes it has recorded the game as
    // incomplete (durably) before, and makes the whole game durable once
    // before it takes that record away (AtomicFile::SyncTree). Two waits
    // for each of thousands of small files held the run longer than the
    // network did.
    const QString partialPath = PartialFiles::PartialPath(target);
    const AtomicFile::Outcome placed = QFileInfo(target).exists() || QFileInfo(target).isSymLink()
                                           ? AtomicFile::Replace(partialPath, target)
                                           : AtomicFile::Place(partialPath, target);
    if (!placed) {
        fail(ItemOutcome::CouldNotWrite, AtomicFile::Words(placed));
        discard();
        return false;
    }
    file.reset();
    QFile::remove(PartialFiles::InfoPath(target));
    madeFolders.clear();
    target.clear();
    return true;
}

void StreamingFile::closeFile()
{
    if (file) {
        file->close();
        file.reset();
    }
}

void StreamingFile::discard()
{
    closeFile();
    if (!target.isEmpty() && !unsafe)
        partialFiles.remove(target);
    removeMadeFolders();
    target.clear();
}

void StreamingFile::suspend()
{
    const bool keep = file && count > 0 && described && !failed && !unsafe;
    if (!keep) {
        discard();
        return;
    }
    file->flush();
    closeFile();
    madeFolders.clear();
    target.clear();
}

void StreamingFile::removeMadeFolders()
{
    for (auto it = madeFolders.crbegin(); it != madeFolders.crend(); ++it)
        QDir().rmdir(*it); // only when empty
    madeFolders.clear();
}
