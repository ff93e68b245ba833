#include "actions/removefolder.h"

#include "library/gamepaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace {

// A link of any kind: symbolic link, junction or shortcut. Such an entry is
// deleted itself; whatever it points to is never entered.
bool isLink(const QFileInfo& entry)
{
    return entry.isSymLink() || entry.isJunction();
}

bool isRealFolder(const QFileInfo& entry)
{
    return !isLink(entry) && entry.isDir();
}

bool removeLink(const QFileInfo& link)
{
#if defined(Q_OS_WIN)
    // Links to folders are directory entries on Windows and go with rmdir,
    // which removes the link and leaves its target alone.
    if (link.isDir() && !link.isShortcut())
        return QDir().rmdir(link.absoluteFilePath());
#endif
    return QFile::remove(link.absoluteFilePath());
}

bool byName(const QFileInfo& a, const QFileInfo& b)
{
    return QString::compare(a.fileName(), b.fileName(), Qt::CaseSensitive) < 0;
}

bool removeContent(const QFileInfo& root, const QSet<QString>& followed);

// Removes the folder at path; a link listed in followed (absolute paths,
// as reached from the working directory) is entered instead of deleted.
bool removeTree(const QString& path, const QSet<QString>& followed)
{
    // "game/" must name the same entry as "game": with the trailing
    // separator the system would resolve a link and hand us its target.
    const QFileInfo root(QDir::cleanPath(path));
    if (isLink(root)) {
        if (!root.isDir())
            return true;
        if (!followed.contains(root.absoluteFilePath()))
            return removeLink(root);
        // The player's own link: the game lies at its target. Empty and
        // remove the target, reached through the link, then the link.
        const QString target = root.canonicalFilePath();
        if (!removeContent(root, followed))
            return false;
        const bool targetRemoved = QDir().rmdir(target);
        return removeLink(root) && targetRemoved;
    }
    if (!root.isDir())
        return true;
    return removeContent(root, followed) && QDir().rmdir(root.filePath());
}

bool removeContent(const QFileInfo& root, const QSet<QString>& followed)
{
    // QDir::System lists broken links and other special entries too.
    const QFileInfoList entries =
        QDir(root.filePath())
            .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                           QDir::NoSort);
    QFileInfoList folders;
    QFileInfoList files;
    for (const QFileInfo& entry : entries) {
        const bool followedLink =
            isLink(entry) && entry.isDir() && followed.contains(entry.absoluteFilePath());
        (isRealFolder(entry) || followedLink ? folders : files).append(entry);
    }
    std::sort(folders.begin(), folders.end(), byName);
    std::sort(files.begin(), files.end(), byName);

    for (const QFileInfo& folder : std::as_const(folders)) {
        if (!removeTree(folder.absoluteFilePath(), followed))
            return false;
    }
    for (const QFileInfo& file : std::as_const(files)) {
        const bool removed =
            isLink(file) ? removeLink(file) : QFile::remove(file.absoluteFilePath());
        if (!removed)
            return false;
    }
    return true;
}

} // namespace

bool RemoveFolder(const QString& path)
{
    return removeTree(path, {});
}

bool RemoveGameRoot(const GameInfo& game)
{
    if (!GamePaths::IsUsable(game))
        return false;
    const QDir here = QDir::current();
    const QSet<QString> followed{
        QDir::cleanPath(here.absoluteFilePath(GamePaths::RootFolder(game))),
        QDir::cleanPath(here.absoluteFilePath(GamePaths::GameFolder(game)))};
    return removeTree(GamePaths::RootFolder(game), followed);
}
