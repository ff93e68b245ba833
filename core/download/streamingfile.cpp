#include "download/streamingfile.h"

#include "base/programlog.h"
#include "library/gamepaths.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>

#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif

namespace {

constexpr char kPartialSuffix[] = ".kelpart";
constexpr char kInfoSuffix[] = ".kelpart.meta";
constexpr qint64 kChunkSize = 1 << 20;

QByteArray InfoLine(const char* key, const QByteArray& value)
{
    return QByteArray(key) + '=' + value.toPercentEncoding() + '\n';
}

bool ReadInfo(const QString& path, PartialInfo* info)
{
    QFile file(path);
    // The description is a few lines; anything larger is not ours.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024)
        return false;
    bool sawUrl = false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        const qsizetype at = line.indexOf('=');
        if (at <= 0)
            continue;
        const QByteArray key = line.left(at);
        const QByteArray value = QByteArray::fromPercentEncoding(line.mid(at + 1));
        if (key == "url") {
            info->url = QString::fromUtf8(value);
            sawUrl = true;
        } else if (key == "crc")
            info->crc = QString::fromUtf8(value);
        else if (key == "size")
            info->size = value.toULongLong();
        else if (key == "etag")
            info->etag = value;
        else if (key == "last-modified")
            info->lastModified = value;
    }
    return sawUrl;
}

} // namespace

QByteArray PartialInfo::validator() const
{
    // A weak tag ("W/...") may not be used with If-Range.
    if (!etag.isEmpty() && !etag.startsWith("W/"))
        return etag;
    return lastModified;
}

StreamingFile::StreamingFile() = default;

StreamingFile::~StreamingFile()
{
    discard();
}

QString StreamingFile::PartialPath(const QString& localPath)
{
    return localPath + QLatin1String(kPartialSuffix);
}

QString StreamingFile::InfoPath(const QString& localPath)
{
    return localPath + QLatin1String(kInfoSuffix);
}

bool StreamingFile::IsPartialName(const QString& fileName)
{
    return fileName.endsWith(QLatin1String(kPartialSuffix)) ||
           fileName.endsWith(QLatin1String(kInfoSuffix));
}

void StreamingFile::RemovePartial(const QString& localPath, const GameInfo* game)
{
    // Never through a link the player did not make: what it points at is
    // not the run's to remove.
    const auto passes = [game](const QString& path) {
        return game ? GamePaths::PassesThroughLink(*game, path)
                    : GamePaths::PassesThroughLink(path);
    };
    if (passes(PartialPath(localPath)) || passes(InfoPath(localPath)))
        return;
    QFile::remove(PartialPath(localPath));
    QFile::remove(InfoPath(localPath));
}

void StreamingFile::startFor(const QString& localPath)
{
    discard();
    target = localPath;
    hash.reset(Digest::For(sha256));
    count = 0;
    failed = false;
    refused = false;
    described = false;
    failure.clear();
    madeFolders.clear();
}

bool StreamingFile::open(const QString& localPath)
{
    startFor(localPath);
    // A link on the way would take the file, or the folders made for it,
    // to wherever the link points.
    QString why;
    if (linkOnTheWay(localPath, &why) || linkOnTheWay(PartialPath(localPath), &why) ||
        linkOnTheWay(InfoPath(localPath), &why)) {
        refused = true;
        failure = QStringLiteral("not written: ") + why;
        WriteLog(
            QStringLiteral("Not writing %1: %2").arg(localPath, why).toLocal8Bit().toStdString());
        return false;
    }
    RemovePartial(localPath, game);
    return true;
}

bool StreamingFile::linkOnTheWay(const QString& path, QString* reason) const
{
    QString why;
    const bool passes =
        game ? GamePaths::PassesThroughLink(*game, path, &why) : GamePaths::PassesThroughLink(path);
    if (!passes)
        return false;
    if (why.isEmpty())
        why = GamePaths::LinkOnTheWay(path, path.section(QLatin1Char('/'), 0, 0));
    if (why.isEmpty())
        why = QStringLiteral("a link on its path inside the game folder could lead elsewhere");
    *reason = why;
    return true;
}

quint64 StreamingFile::resume(const QString& localPath, const PartialInfo& expected,
                              const std::atomic_bool* cancel, PartialInfo* keptInfo)
{
    const QString partialPath = PartialPath(localPath);
    PartialInfo kept;
    QString unused;
    const QFileInfo partial(partialPath);
    const bool usable = !expected.crc.isEmpty() && partial.isFile() && !partial.isSymLink() &&
                        ReadInfo(InfoPath(localPath), &kept) && kept.url == expected.url &&
                        kept.crc.compare(expected.crc, Qt::CaseInsensitive) == 0 &&
                        kept.size == expected.size && !kept.validator().isEmpty() &&
                        partial.size() > 0 &&
                        (expected.size == 0 || quint64(partial.size()) <= expected.size) &&
                        !linkOnTheWay(localPath, &unused);
    if (!usable) {
        open(localPath);
        return 0;
    }
    // Set up as for a fresh start, but keep the partial file this time.
    startFor(localPath);

    QFile in(partialPath);
    if (!in.open(QIODevice::ReadOnly)) {
        open(localPath);
        return 0;
    }
    QByteArray chunk(kChunkSize, Qt::Uninitialized);
    for (;;) {
        if (cancel && cancel->load()) {
            // Nothing is lost: the partial file stays as it was.
            failure = QStringLiteral("cancelled");
            count = 0;
            refused = true;
            return 0;
        }
        const qint64 n = in.read(chunk.data(), chunk.size());
        if (n < 0) {
            in.close();
            open(localPath);
            return 0;
        }
        if (n == 0)
            break;
        hash.addData(QByteArrayView(chunk.constData(), n));
        count += quint64(n);
    }
    described = true;
    file = std::make_unique<QFile>(partialPath);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
        file.reset();
        open(localPath);
        return 0;
    }
    if (keptInfo)
        *keptInfo = kept;
    return count;
}

bool StreamingFile::ensureOpen()
{
    if (file)
        return true;
    if (refused || failed || target.isEmpty())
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
    file = std::make_unique<QFile>(PartialPath(target));
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        failure = QStringLiteral("could not be written: ") + file->errorString();
        file.reset();
        failed = true;
        return false;
    }
    return true;
}

void StreamingFile::describe(const PartialInfo& info)
{
    if (!ensureOpen())
        return;
    QFile out(InfoPath(target));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    const QByteArray text =
        InfoLine("url", info.url.toUtf8()) + InfoLine("crc", info.crc.toUtf8()) +
        InfoLine("size", QByteArray::number(info.size)) + InfoLine("etag", info.etag) +
        InfoLine("last-modified", info.lastModified);
    described = out.write(text) == text.size() && !info.validator().isEmpty();
}

void StreamingFile::restart()
{
    hash.reset();
    count = 0;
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
    if (refused)
        return false;
    if (!ensureOpen())
        return false;
    // On a full disk the system may take only part of a write without
    // reporting an error; any write that falls short keeps the file from
    // being stored.
    if (!failed && file->write(data) != data.size()) {
        failed = true;
        failure = QStringLiteral("could not be written: ") + file->errorString();
    }
    return !failed;
}

QString StreamingFile::digest() const
{
    return hash.hex();
}

bool StreamingFile::finish(bool transferSucceeded, const QString& expectedCrc,
                           const ContentCheck& check)
{
    if (refused || target.isEmpty()) {
        discard();
        return false;
    }
    if (!transferSucceeded) {
        failure = QStringLiteral("the transfer did not complete");
        discard();
        return false;
    }
    const bool matches =
        !sha256.isEmpty()
            ? digest().compare(sha256, Qt::CaseInsensitive) == 0
            : expectedCrc.isEmpty() || digest().compare(expectedCrc, Qt::CaseInsensitive) == 0;
    if (!matches) {
        failure = !sha256.isEmpty()
                      ? QLatin1String(kNotSigned) + QStringLiteral(" (its SHA-256 differs)")
                      : QStringLiteral("damaged in transfer (its digest is not the published one)");
        discard();
        return false;
    }
    if (!ensureOpen() || failed || !file->flush()) {
        if (failure.isEmpty())
            failure = QStringLiteral("could not be written");
        discard();
        return false;
    }
#if defined(Q_OS_UNIX)
    // The new content must be on the disk before the name points at it, or
    // a power cut could leave an empty file where a good one was.
    if (::fsync(file->handle()) != 0) {
        failure = QStringLiteral("could not be written to the disk");
        discard();
        return false;
    }
#endif
    file->close();
    if (check && !check(PartialPath(target), &failure)) {
        discard();
        return false;
    }
    const QByteArray from = QFile::encodeName(PartialPath(target));
    const QByteArray to = QFile::encodeName(target);
    // rename() replaces the target in one step: a reader sees the old file
    // or the new one, never a mix.
    if (std::rename(from.constData(), to.constData()) != 0) {
        failure = QStringLiteral("could not be put in place of the old file");
        discard();
        return false;
    }
    file.reset();
    QFile::remove(InfoPath(target));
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
    if (!target.isEmpty() && !refused)
        RemovePartial(target);
    removeMadeFolders();
    target.clear();
}

void StreamingFile::suspend()
{
    const bool keep = file && count > 0 && described && !failed && !refused;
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
