#include "publisher.h"

#include "databasewriter.h"
#include "outputplan.h"
#include "outputsync.h"
#include "outputtrees.h"
#include "progress.h"
#include "sourcescanner.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

bool isInside(const QString& inner, const QString& outer)
{
    return inner == outer || inner.startsWith(outer + QLatin1Char('/'));
}

// The absolute form of path with every existing part resolved, so that two
// spellings of one folder compare equal even before the folder exists.
QString resolvedPath(const QString& path)
{
    QFileInfo info(QDir(path).absolutePath());
    QStringList missing;
    while (!info.exists() && info.fileName() != info.filePath()) {
        missing.prepend(info.fileName());
        info = QFileInfo(info.path());
    }
    QString base = info.canonicalFilePath();
    if (base.isEmpty())
        base = info.absoluteFilePath();
    for (const QString& part : missing)
        base += (base.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + part;
    return base;
}

void checkFolders(const QString& source, const QString& output, Problems& problems)
{
    const QString from = resolvedPath(source);
    const QString to = resolvedPath(output);
    if (isInside(to, from))
        problems.append({output, QStringLiteral("lies inside SOURCE")});
    else if (isInside(from, to))
        problems.append({output, QStringLiteral("holds SOURCE")});
}

void report(QTextStream& err, const Problems& problems)
{
    for (const Problem& problem : problems)
        err << "kel_publish: " << problem.file << ": " << problem.message << Qt::endl;
    err << "kel_publish: nothing was published (" << problems.size()
        << (problems.size() == 1 ? " problem" : " problems") << ")" << Qt::endl;
}

// The databases of the new tree: every manifest, then the library. The
// tree is not served yet, so each may be written where it belongs.
bool writeDatabases(const QString& tree, const PublishSource& source, QString* error)
{
    for (const GameSource& game : source.games) {
        const QString folder = tree + QLatin1Char('/') + game.nickname;
        if (!QDir().mkpath(folder)) {
            *error = QStringLiteral("%1: cannot create the folder").arg(folder);
            return false;
        }
        const QString manifest = folder + QStringLiteral("/patch.db");
        if (!DatabaseWriter::WriteManifest(manifest, game, error)) {
            *error = manifest + QStringLiteral(": ") + *error;
            return false;
        }
    }
    // The one place library.db is written. Whatever must be published
    // together with it belongs here too: it becomes visible with the same
    // switch of the tree.
    const QString library = tree + QStringLiteral("/library.db");
    if (!DatabaseWriter::WriteLibrary(library, source, error)) {
        *error = library + QStringLiteral(": ") + *error;
        return false;
    }
    return true;
}

// Fills the new tree: what others put in the served tree, the unchanged
// files (linked), the changed files (copied), then the databases.
bool buildTree(const QString& base, const QString& tree, const OutputPlan& plan,
               const PublishSource& content, Progress& progress, QString* error)
{
    for (const QString& path : plan.foreign) {
        if (!OutputSync::CarryOver(base, tree, path, error))
            return false;
    }
    for (const OutputFile& file : plan.files) {
        const bool ok = file.changed ? OutputSync::CopyFile(tree, file, progress, error)
                                     : OutputSync::CarryOver(base, tree, file.path, error);
        if (!ok)
            return false;
    }
    return writeDatabases(tree, content, error);
}

} // namespace

int Publish(const QString& sourceArgument, const QString& outputArgument, QTextStream& out,
            QTextStream& err)
{
    const QString source = QDir::cleanPath(sourceArgument);
    const QString output = QDir::cleanPath(outputArgument);

    QTemporaryDir markers;
    if (!markers.isValid()) {
        err << "kel_publish: cannot create a temporary folder: " << markers.errorString()
            << Qt::endl;
        return 1;
    }

    Problems problems;
    QStringList warnings;
    checkFolders(source, output, problems);
    const PublishSource content = ScanSource(source, markers.path(), problems, warnings);
    OutputTrees trees(output, problems);
    const OutputPlan plan =
        problems.isEmpty() ? PlanOutput(trees.servedTree(), content, !trees.flatLayout(), problems)
                           : OutputPlan();
    for (const QString& warning : warnings)
        err << "kel_publish: warning: " << warning << Qt::endl;
    if (!problems.isEmpty()) {
        report(err, problems);
        return 1;
    }

    if (!QDir().mkpath(output)) {
        err << "kel_publish: " << output << ": cannot create the folder" << Qt::endl;
        return 1;
    }
    QString error;
    if (!trees.lock(&error) || !trees.discardLeftovers(&error)) {
        err << "kel_publish: " << error << Qt::endl;
        return 1;
    }
    out << "publishing " << content.games.size() << " games and " << content.clients.size()
        << " client builds: " << plan.copyCount << " files (" << plan.copyBytes << " bytes) to copy"
        << Qt::endl;

    Progress progress(out, plan.copyCount, plan.copyBytes);
    const QString tree = trees.startTree(&error);
    const bool built = !tree.isEmpty() &&
                       buildTree(trees.servedTree(), tree, plan, content, progress, &error) &&
                       trees.switchTo(tree, &error);
    if (!built) {
        // The served tree is untouched; the unfinished one goes.
        if (!tree.isEmpty())
            QDir(tree).removeRecursively();
        err << "kel_publish: " << error << Qt::endl;
        return 1;
    }
    if (!trees.pruneRetired(&error))
        err << "kel_publish: warning: " << error << Qt::endl;

    out << "published to " << output << ": " << progress.files() << " files copied ("
        << progress.bytes() << " bytes), " << plan.files.size() - plan.copyCount << " unchanged, "
        << plan.removedCount << " removed" << Qt::endl;
    return 0;
}
