/*
 * Lists and reads files below one root, following symbolic links only as long as they stay inside
 * it. files() works in three stages: walk() collects the entries recursively on the calling
 * thread, the digests are then filled in on a thread pool, and the results are split into files
 * and problems. resolve() is the gate that folders, files and single reads pass through before
 * they are opened. A refused entry adds a problem and is left out, while the rest of the listing
 * goes on.
 */
#include "sourcewalk.h"

#include "digestrecord.h"
#include "filedigest.h"
#include "namerules.h"

#include "base/async.h"

#include <QDir>
#include <QFile>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>

// The root is made canonical once, because resolve() compares canonical paths with it as text; a
// root that itself runs through a link would match nothing.
SourceWalk::SourceWalk(const QString& sourceRoot, DigestRecord* digestRecord, bool deferDigests)
    : root(QFileInfo(sourceRoot).canonicalFilePath()), record(digestRecord), defer(deferDigests)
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
    // The slash keeps out neighbours that merely share the prefix: with the root /data/src,
    // /data/src/a passes but /data/src2/a does not.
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
    // The starting folder counts as open too, so a link further down that leads back to it is
    // caught as a loop.
    openFolders << canonical;
    QList<Found> found;
    walk(folder, QString(), openFolders, found, problems);
    // The walk's order is not path order: it gives "a/x" before "a.txt", since folder "a" is
    // listed first, but '.' sorts before '/', so "a.txt" comes first here.
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.file.path < b.file.path; });
    // Reading the files for their digests is most of a first publish: the
    // two digests of a file take one core, so files are read on every core
    // at once.
    QtConcurrent::blockingMap(Async::Pool(), found, [this](Found& entry) {
        // Each call writes only to its own entry, and problems is left alone until all calls are
        // done, so these writes need no lock.
        DigestRecord::Digests digests;
        entry.file.canonicalPath = entry.canonical;
        // A file the record knows gets its digests even when they are deferred, so only new or
        // changed files are left for the copy to digest.
        if (defer && record && record->known(entry.canonical, &digests)) {
            entry.read = true;
            entry.file.md5 = digests.md5;
            entry.file.sha256 = digests.sha256;
            entry.file.size = digests.size;
            return;
        }
        if (defer) {
            // Read once, later, by the copy; a file that cannot be read is
            // still found here.
            QFile in(entry.canonical);
            entry.read = in.open(QIODevice::ReadOnly);
            entry.error = in.errorString();
            entry.file.size = in.size();
            entry.file.digested = false;
            return;
        }
        entry.read = record ? record->digests(entry.canonical, &digests, &entry.error)
                            : FileDigests(entry.canonical, &digests.md5, &digests.size,
                                          &entry.error, &digests.sha256);
        entry.file.md5 = digests.md5;
        entry.file.sha256 = digests.sha256;
        entry.file.size = digests.size;
    });
    // blockingMap has returned only after the last entry was handled, and the entries kept their
    // places, so files and problems both come out in path order.
    for (const Found& entry : std::as_const(found)) {
        if (entry.read)
            out.append(entry.file);
        else
            problems.append(
                {entry.file.sourcePath, QStringLiteral("cannot be read: %1").arg(entry.error)});
    }
    return out;
}

// Adds the files below folder to out. prefix is empty or ends with a slash, and openFolders holds
// the canonical paths from the starting folder down to this one; it is the same again on return.
void SourceWalk::walk(const QString& folder, const QString& prefix, QStringList& openFolders,
                      QList<Found>& out, Problems& problems) const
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
        // Checked before anything is opened, so a folder with a refused name gives one problem and
        // nothing below it is listed.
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
            // Only the folders on the way down are held, and each is removed after its walk. So
            // two links side by side to one folder are both followed, while a link in a/b back to
            // a is refused.
            openFolders << canonical;
            // Goes on with the entry's own path rather than the canonical one, so sourcePath names
            // the file where it was found, even behind a link.
            walk(entry.filePath(), path + QLatin1Char('/'), openFolders, out, problems);
            openFolders.removeLast();
        } else if (target.isFile()) {
            Found found;
            found.file.sourcePath = entry.filePath();
            found.file.path = path;
            found.canonical = canonical;
            out.append(found);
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
    // readAll() returns what it got before an error, so a short result can only be told from a
    // whole file here. On this failure data may already hold a part.
    if (file.error() != QFileDevice::NoError) {
        problems.append({path, QStringLiteral("cannot be read: %1").arg(file.errorString())});
        return false;
    }
    return true;
}
