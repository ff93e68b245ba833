#include "sourcewalk.h"

#include "filedigest.h"
#include "namerules.h"

#include <QDir>
#include <QFile>

#include <algorithm>

SourceWalk::SourceWalk(const QString& sourceRoot) : root(QFileInfo(sourceRoot).canonicalFilePath())
{
}

QString SourceWalk::resolve(const QFileInfo& entry, Problems& problems) const
{
    const QString canonical = entry.canonicalFilePath();
    if (canonical.isEmpty()) {
        problems.append({entry.filePath(), entry.isSymLink() ? QStringLiteral("is a broken link")
                                                             : QStringLiteral("does not exist")});
        return QString();
    }
    if (canonical != root && !canonical.startsWith(root + QLatin1Char('/'))) {
        problems.append({entry.filePath(),
                         QStringLiteral("is a link that leaves SOURCE (to %1)").arg(canonical)});
        return QString();
    }
    return canonical;
}

QList<SourceFile> SourceWalk::files(const QString& folder, Problems& problems) const
{
    QList<SourceFile> out;
    QStringList openFolders;
    const QString canonical = resolve(QFileInfo(folder), problems);
    if (canonical.isEmpty())
        return out;
    openFolders << canonical;
    walk(folder, QString(), openFolders, out, problems);
    std::sort(out.begin(), out.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
    return out;
}

void SourceWalk::walk(const QString& folder, const QString& prefix, QStringList& openFolders,
                      QList<SourceFile>& out, Problems& problems) const
{
    QDir dir(folder);
    if (!dir.isReadable()) {
        problems.append({folder, QStringLiteral("cannot be read")});
        return;
    }
    const QFileInfoList entries = dir.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString path = prefix + entry.fileName();
        const QString problem = NameRules::RelativePathProblem(path);
        if (!problem.isEmpty()) {
            problems.append(
                {entry.filePath(), QStringLiteral("the path \"%1\" %2").arg(path, problem)});
            continue;
        }
        const QString canonical = resolve(entry, problems);
        if (canonical.isEmpty())
            continue;
        const QFileInfo target(canonical);
        if (target.isDir()) {
            // A link back to a folder we are inside would never end.
            if (openFolders.contains(canonical)) {
                problems.append({entry.filePath(), QStringLiteral("is a link that loops")});
                continue;
            }
            openFolders << canonical;
            walk(entry.filePath(), path + QLatin1Char('/'), openFolders, out, problems);
            openFolders.removeLast();
        } else if (target.isFile()) {
            SourceFile file;
            file.sourcePath = entry.filePath();
            file.path = path;
            QString error;
            if (!FileDigests(canonical, &file.md5, &file.size, &error, &file.sha256)) {
                problems.append(
                    {entry.filePath(), QStringLiteral("cannot be read: %1").arg(error)});
                continue;
            }
            out.append(file);
        } else {
            problems.append({entry.filePath(), QStringLiteral("is neither a file nor a folder")});
        }
    }
}

bool SourceWalk::readAll(const QString& path, QByteArray* data, Problems& problems) const
{
    const QFileInfo entry(path);
    const QString canonical = resolve(entry, problems);
    if (canonical.isEmpty())
        return false;
    if (!QFileInfo(canonical).isFile()) {
        problems.append({path, QStringLiteral("is not a file")});
        return false;
    }
    QFile file(canonical);
    if (!file.open(QIODevice::ReadOnly)) {
        problems.append({path, QStringLiteral("cannot be read: %1").arg(file.errorString())});
        return false;
    }
    *data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        problems.append({path, QStringLiteral("cannot be read: %1").arg(file.errorString())});
        return false;
    }
    return true;
}
