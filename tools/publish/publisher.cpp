#include "publisher.h"

#include "databasewriter.h"
#include "outputplan.h"
#include "outputsync.h"
#include "outputtrees.h"
#include "progress.h"
#include "signing.h"
#include "sourcescanner.h"

#include "download/digest.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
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

// The databases of the new tree: every manifest, then the library (signed
// with key, when given). The tree is not served yet, so each may be written
// where it belongs. base is the tree served until now, if any.
bool writeDatabases(const QString& base, const QString& tree, const PublishSource& source,
                    const SigningKey* key, QString* error)
{
    LibraryStamp stamp;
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
        // The signed library pins each manifest by the digest of its bytes
        // as written here.
        const QString digest = FileDigest(manifest, Digest::Algorithm::Sha256);
        if (digest.isEmpty()) {
            *error = manifest + QStringLiteral(": cannot be read back");
            return false;
        }
        stamp.patchSha256.insert(game.nickname, digest);
    }
    // The one place library.db is written. Whatever must be published
    // together with it belongs here too: it becomes visible with the same
    // switch of the tree, so a reader never sees a library with another
    // publish's signature.
    const QString library = tree + QStringLiteral("/library.db");
    // Launchers refuse a library whose serial is lower than one they have
    // seen. The time in seconds keeps the serial growing even when OUTPUT
    // is lost and published again from scratch.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const qint64 previous =
        base.isEmpty() ? 0 : DatabaseWriter::ReadSerial(base + QStringLiteral("/library.db"));
    stamp.serial = qMax(previous + 1, now.toSecsSinceEpoch());
    stamp.published = now.toString(Qt::ISODate);
    if (!DatabaseWriter::WriteLibrary(library, source, stamp, error)) {
        *error = library + QStringLiteral(": ") + *error;
        return false;
    }
    const QString sigPath = library + QStringLiteral(".sig");
    if (key)
        return key->signFile(library, sigPath, error);
    // A signature left from a signed publish no longer matches.
    QFile::remove(sigPath);
    return true;
}

// Fills the new tree: what others put in the served tree, the unchanged
// files (linked), the changed files (copied), then the databases.
bool buildTree(const QString& base, const QString& tree, const OutputPlan& plan,
               const PublishSource& content, const SigningKey* key, Progress& progress,
               QString* error)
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
    return writeDatabases(base, tree, content, key, error);
}

} // namespace

int Publish(const QString& sourceArgument, const QString& outputArgument, QTextStream& out,
            QTextStream& err, const SigningKey* key)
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
                       buildTree(trees.servedTree(), tree, plan, content, key, progress, &error) &&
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
