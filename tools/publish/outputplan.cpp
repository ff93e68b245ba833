#include "outputplan.h"

#include "digestrecord.h"
#include "filedigest.h"
#include "namerules.h"
#include "sqlitefile.h"

#include "library/gamepaths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlQuery>

#include <sys/stat.h>

namespace {

const QString kLibrary = QStringLiteral("library.db");
const QString kObjects = QStringLiteral("objects/");
const QString kNext = QStringLiteral("next/");

// A path read back from an old database is trusted only as far as it
// stays inside output.
bool usable(const QString& path)
{
    return !path.isEmpty() && GamePaths::IsSafeRelativePath(path) &&
           !path.split(QLatin1Char('/')).contains(QStringLiteral("."));
}

bool unchanged(const QString& base, const QString& target, SourceFile& source, bool verifyAll,
               DigestRecord* record)
{
    const QFileInfo info(target);
    if (info.isSymLink() || !info.isFile() || info.size() != source.size)
        return false;
    // A file of the same size is there: only its digests tell, so the
    // source is read for them now rather than when it is copied.
    if (!source.digested) {
        DigestRecord::Digests digests;
        QString error;
        const bool read = record ? record->digests(source.canonicalPath, &digests, &error)
                                 : FileDigests(source.canonicalPath, &digests.md5, &digests.size,
                                               &error, &digests.sha256);
        // Unread, it is copied, and the copy says what is wrong with it.
        if (!read || digests.size != source.size)
            return false;
        source.md5 = digests.md5;
        source.sha256 = digests.sha256;
        source.digested = true;
    }
    // Every file of a tree is linked to its object, named by its SHA-256,
    // and no tree changes a file in place: the same inode as the object of
    // the source's digest is the same content, known without reading it.
    struct stat file, object;
    if (!verifyAll && source.sha256.size() == 64 &&
        ::stat(QFile::encodeName(target).constData(), &file) == 0 &&
        ::stat(
            QFile::encodeName(base + QLatin1Char('/') + GamePaths::ObjectServerPath(source.sha256))
                .constData(),
            &object) == 0 &&
        file.st_dev == object.st_dev && file.st_ino == object.st_ino)
        return true;
    QString md5, error;
    qint64 size = 0;
    return FileDigests(target, &md5, &size, &error) && md5 == source.md5;
}

// Finds what stands in the way of writing the file at path: a non-folder
// where a parent folder must be, or a folder where the file must be.
void checkWay(const QString& output, const QString& path, const QSet<QString>& previous,
              OutputPlan& plan, Problems& problems)
{
    const QStringList parts = path.split(QLatin1Char('/'));
    QString prefix;
    for (int i = 0; i + 1 < parts.size(); ++i) {
        prefix += (i ? QStringLiteral("/") : QString()) + parts.at(i);
        const QFileInfo info(output + QLatin1Char('/') + prefix);
        if (!info.exists() && !info.isSymLink())
            return;
        if (info.isDir())
            continue;
        if (previous.contains(prefix)) {
            if (!plan.blockers.contains(prefix))
                plan.blockers << prefix;
        } else {
            problems.append({info.filePath(), QStringLiteral("is in the way of %1 and was not "
                                                             "published by kel_publish")
                                                  .arg(path)});
        }
        return;
    }
    const QFileInfo info(output + QLatin1Char('/') + path);
    if (!info.isDir() || info.isSymLink())
        return;
    QDirIterator it(info.filePath(),
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink())
            continue;
        const QString inner =
            path + QLatin1Char('/') +
            QDir(info.absoluteFilePath()).relativeFilePath(it.fileInfo().absoluteFilePath());
        if (!previous.contains(inner)) {
            problems.append({it.filePath(), QStringLiteral("is in the way of %1 and was not "
                                                           "published by kel_publish")
                                                .arg(path)});
            return;
        }
        if (!plan.blockers.contains(inner))
            plan.blockers << inner;
    }
}

// Every file and link below tree that no database there lists and that is
// not published now (a published file takes its place). Temporary
// files of an earlier version's in-place updates are not carried over.
QStringList foreignFiles(const QString& tree, const QSet<QString>& previous,
                         const QSet<QString>& current)
{
    static const QRegularExpression temporary(QStringLiteral("\\.kel_publish-[0-9]+$"));
    QStringList found;
    const QDir root(QFileInfo(tree).absoluteFilePath());
    QDirIterator it(root.path(),
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isDir() && !info.isSymLink())
            continue;
        const QString path = root.relativeFilePath(info.absoluteFilePath());
        // Objects are not carried as files: each tree gets those its own
        // and the kept trees' databases name. Nor are the successor files
        // of earlier libraries: the newest of them are carried with the
        // libraries they name.
        if (path.startsWith(kObjects) || path.startsWith(kNext))
            continue;
        if (!previous.contains(path) && !current.contains(path) &&
            !temporary.match(path).hasMatch())
            found << path;
    }
    found.sort();
    return found;
}

} // namespace

QSet<QString> PreviouslyPublished(const QString& output)
{
    QSet<QString> paths;
    const QString library = output + QLatin1Char('/') + kLibrary;
    if (!QFileInfo(library).isFile())
        return paths;
    paths << kLibrary;
    for (const QString& path :
         ReadColumn(library, QStringLiteral("SELECT filepath FROM clients"))) {
        if (usable(path))
            paths << path;
    }
    for (const QString& nickname :
         ReadColumn(library, QStringLiteral("SELECT nickname FROM games"))) {
        if (!NameRules::FolderNameProblem(nickname).isEmpty())
            continue;
        const QString manifest = nickname + QStringLiteral("/patch.db");
        paths << manifest;
        for (const QString& path : ReadColumn(output + QLatin1Char('/') + manifest,
                                              QStringLiteral("SELECT filepath FROM files"))) {
            if (usable(path))
                paths << nickname + QLatin1Char('/') + path;
        }
    }
    return paths;
}

OutputPlan PlanOutput(const QString& base, const PublishSource& source, bool carryForeign,
                      Problems& problems, bool verifyAll, DigestRecord* record)
{
    OutputPlan plan;
    const QString output = base;
    const QSet<QString> previous = base.isEmpty() ? QSet<QString>() : PreviouslyPublished(base);
    QSet<QString> current{kLibrary};
    for (const GameSource& game : source.games) {
        current << game.nickname + QStringLiteral("/patch.db");
        for (const SourceFile& file : game.files)
            plan.files.append({game.nickname + QLatin1Char('/') + file.path, file, game.nickname});
    }
    for (const ClientSource& client : source.clients) {
        for (const SourceFile& file : client.files)
            plan.files.append({client.name + QLatin1Char('/') + file.path, file, QString()});
    }

    for (OutputFile& file : plan.files) {
        current << file.path;
        if (base.isEmpty())
            continue;
        if (carryForeign)
            checkWay(output, file.path, previous, plan, problems);
        file.changed = !unchanged(output, output + QLatin1Char('/') + file.path, file.source,
                                  verifyAll, record);
    }
    for (const OutputFile& file : std::as_const(plan.files)) {
        if (file.changed) {
            ++plan.copyCount;
            plan.copyBytes += file.source.size;
        }
    }
    if (base.isEmpty())
        return plan;
    for (const QString& path : current) {
        if (!carryForeign || !path.contains(QLatin1Char('/')) ||
            !path.endsWith(QLatin1String("/patch.db")))
            continue;
        checkWay(output, path, previous, plan, problems);
    }

    for (const QString& path : previous) {
        if (!current.contains(path) && !plan.blockers.contains(path))
            plan.stale << path;
    }
    plan.stale.sort();
    plan.blockers.sort();
    for (const QString& path : plan.stale + plan.blockers) {
        const QFileInfo info(base + QLatin1Char('/') + path);
        if (info.isSymLink() || (info.exists() && !info.isDir()))
            ++plan.removedCount;
    }
    if (carryForeign)
        plan.foreign = foreignFiles(base, previous, current);
    return plan;
}
