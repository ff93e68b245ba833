/*
 * Describes, checks and clears the two files that stand beside an unfinished download: its bytes
 * so far and a short key=value description. describe() writes the description; keptFor() later
 * reads it back and lets the bytes be continued only when it matches what is now expected.
 * dropStale() walks the game folder and hands leftovers to remove(). Nothing is opened for a
 * description or removed until linkOnTheWay() has come back empty for its path.
 */
#include "download/partialfiles.h"

#include "library/gamepaths.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSet>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

constexpr char kPartialSuffix[] = ".kelpart";
constexpr char kInfoSuffix[] = ".kelpart.meta";
// The description is a few lines; anything larger is not one.
constexpr qint64 kInfoLimit = 64 * 1024;

// Percent-encoding turns '=' and line breaks inside a value into escapes, so each field stays on
// one line and keptFor() can split it at the first '='.
QByteArray InfoLine(const char* key, const QByteArray& value)
{
    return QByteArray(key) + '=' + value.toPercentEncoding() + '\n';
}

} // namespace

QByteArray PartialInfo::validator() const
{
    // A weak tag ("W/...") may not be used with If-Range.
    if (!etag.isEmpty() && !etag.startsWith("W/"))
        return etag;
    // With a weak tag and no modification time this is empty, and keptFor() then refuses the
    // partial file.
    return lastModified;
}

PartialFiles::PartialFiles(const GameInfo& owner) : game(owner) {}

QString PartialFiles::PartialPath(const QString& localPath)
{
    return localPath + QLatin1String(kPartialSuffix);
}

QString PartialFiles::InfoPath(const QString& localPath)
{
    return localPath + QLatin1String(kInfoSuffix);
}

bool PartialFiles::IsPartialName(const QString& fileName)
{
    return fileName.endsWith(QLatin1String(kPartialSuffix)) ||
           fileName.endsWith(QLatin1String(kInfoSuffix));
}

QString PartialFiles::linkOnTheWay(const QString& path) const
{
    QString why;
    if (!GamePaths::PassesThroughLink(game, path, &why))
        return QString();
    // Callers take an empty string to mean that no link is in the way, so a link that was found
    // must come back with some text.
    if (why.isEmpty())
        why = QStringLiteral("a link on its path inside the game folder could lead elsewhere");
    return why;
}

void PartialFiles::remove(const QString& localPath) const
{
    // Never through a link the player did not make: what it points at is
    // not the run's to remove. The player's own links are followed, so a
    // partial file in a game folder linked elsewhere goes as any other.
    if (!linkOnTheWay(PartialPath(localPath)).isEmpty() ||
        !linkOnTheWay(InfoPath(localPath)).isEmpty())
        return;
    QFile::remove(PartialPath(localPath));
    QFile::remove(InfoPath(localPath));
}

bool PartialFiles::OpenNoFollow(QFile& file, const QString& path, QIODevice::OpenMode mode)
{
#if defined(Q_OS_UNIX)
    // O_NOFOLLOW covers the last part of the path only; links in the folders above it are left to
    // linkOnTheWay(), which callers ask first.
    int flags = O_CLOEXEC | O_NOFOLLOW;
    if (mode & QIODevice::WriteOnly) {
        flags |= (mode & QIODevice::ReadOnly) ? O_RDWR : O_WRONLY;
        // Creating, truncating and appending are settled in these flags because QFile is handed a
        // descriptor that is already open.
        flags |= O_CREAT;
        if (mode & QIODevice::Truncate)
            flags |= O_TRUNC;
        if (mode & QIODevice::Append)
            flags |= O_APPEND;
    } else {
        flags |= O_RDONLY;
    }
    const int fd = ::open(QFile::encodeName(path).constData(), flags, 0644);
    if (fd < 0)
        return false;
    // AutoCloseHandle makes file the owner of fd; when this open fails the descriptor is still
    // ours to close.
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
#else
    if (QFileInfo(path).isSymLink())
        return false;
    file.setFileName(path);
    return file.open(mode);
#endif
}

quint64 PartialFiles::keptFor(const QString& localPath, const PartialInfo& expected,
                              PartialInfo* kept) const
{
    // Without this, a description that lacks its digest line would compare equal to an empty
    // expected digest.
    if (expected.digest.isEmpty())
        return 0;
    const QString partialPath = PartialPath(localPath);
    const QFileInfo partial(partialPath);
    if (!partial.isFile() || partial.isSymLink() || partial.size() <= 0)
        return 0;
    // Only a piece of the file can be continued: a partial of the whole
    // length or more would ask for bytes past the end (416) forever.
    if (expected.size > 0 && quint64(partial.size()) >= expected.size)
        return 0;
    if (!linkOnTheWay(localPath).isEmpty() || !linkOnTheWay(partialPath).isEmpty() ||
        !linkOnTheWay(InfoPath(localPath)).isEmpty())
        return 0;

    QFile file;
    if (!OpenNoFollow(file, InfoPath(localPath), QIODevice::ReadOnly) || file.size() > kInfoLimit)
        return 0;
    PartialInfo read;
    bool sawUrl = false;
    while (!file.atEnd()) {
        // Trimming comes before decoding, so it drops the line end but keeps white space that was
        // encoded as part of a value.
        const QByteArray line = file.readLine(kInfoLimit).trimmed();
        const qsizetype at = line.indexOf('=');
        if (at <= 0)
            continue;
        const QByteArray key = line.left(at);
        const QByteArray value = QByteArray::fromPercentEncoding(line.mid(at + 1));
        if (key == "url") {
            read.url = QString::fromUtf8(value);
            sawUrl = true;
        } else if (key == "crc")
            read.digest = QString::fromUtf8(value);
        else if (key == "size")
            read.size = value.toULongLong();
        else if (key == "etag")
            read.etag = value;
        else if (key == "last-modified")
            read.lastModified = value;
    }
    // sawUrl tells a missing url line from an empty url. An expected size of 0 matches only a
    // description that also says 0, or one with no readable size. For an expected size of 1000 and
    // a partial file of 400 bytes, a full match returns 400.
    const bool matches = sawUrl && read.url == expected.url &&
                         read.digest.compare(expected.digest, Qt::CaseInsensitive) == 0 &&
                         read.size == expected.size && !read.validator().isEmpty();
    if (!matches)
        return 0;
    *kept = read;
    return quint64(partial.size());
}

bool PartialFiles::describe(const QString& localPath, const PartialInfo& info) const
{
    if (!linkOnTheWay(InfoPath(localPath)).isEmpty())
        return false;
    QFile out;
    if (!OpenNoFollow(out, InfoPath(localPath), QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The key "crc" stays as older launchers wrote it; it holds whichever
    // digest decides the file.
    const QByteArray text =
        InfoLine("url", info.url.toUtf8()) + InfoLine("crc", info.digest.toUtf8()) +
        InfoLine("size", QByteArray::number(info.size)) + InfoLine("etag", info.etag) +
        InfoLine("last-modified", info.lastModified);
    return out.write(text) == text.size();
}

void PartialFiles::dropStale(const QList<DownloadItem>& wanted) const
{
    const QString folder = GamePaths::GameFolder(game);
    if (!GamePaths::IsUsable(game) || !QFileInfo(folder).isDir())
        return;
    // Both sides of the comparison go through cleanPath(), since one file spelled in two ways
    // would otherwise look stale and lose its partial bytes.
    QSet<QString> targets;
    for (const DownloadItem& item : wanted)
        targets.insert(QDir::cleanPath(item.localPath));
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir::cleanPath(it.next());
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink() || !IsPartialName(info.fileName()))
            continue;
        QString target = path;
        // "a.pak.kelpart.meta" loses 13 characters and "a.pak.kelpart" loses 8, so both give the
        // target "a.pak".
        target.chop(target.endsWith(QLatin1String(kInfoSuffix)) ? int(qstrlen(kInfoSuffix))
                                                                : int(qstrlen(kPartialSuffix)));
        // remove() takes the target, not the file just found, and deletes both files of the pair;
        // a description left without its partial file goes this way too.
        if (!targets.contains(target))
            remove(target);
    }
}
