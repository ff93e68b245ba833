#include "actions/removefolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

} // namespace

bool RemoveFolder(const QString& path)
{
    // "game/" must name the same entry as "game": with the trailing
    // separator the system would resolve a link and hand us its target.
    const QFileInfo root(QDir::cleanPath(path));
    if (isLink(root))
        return root.isDir() ? removeLink(root) : true;
    if (!root.isDir())
        return true;

    // QDir::System lists broken links and other special entries too.
    const QFileInfoList entries =
        QDir(root.filePath())
            .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                           QDir::NoSort);
    QFileInfoList folders;
    QFileInfoList files;
    for (const QFileInfo& entry : entries)
        (isRealFolder(entry) ? folders : files).append(entry);
    std::sort(folders.begin(), folders.end(), byName);
    std::sort(files.begin(), files.end(), byName);

    for (const QFileInfo& folder : std::as_const(folders)) {
        if (!RemoveFolder(folder.absoluteFilePath()))
            return false;
    }
    for (const QFileInfo& file : std::as_const(files)) {
        const bool removed =
            isLink(file) ? removeLink(file) : QFile::remove(file.absoluteFilePath());
        if (!removed)
            return false;
    }
    return QDir().rmdir(root.filePath());
}
