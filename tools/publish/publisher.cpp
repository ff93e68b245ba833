#include "publisher.h"

#include "chunksink.h"
#include "compressobjects.h"
#include "databasewriter.h"
#include "digestrecord.h"
#include "librarychain.h"
#include "outputplan.h"
#include "outputsync.h"
#include "outputtrees.h"
#include "progress.h"
#include "publishlock.h"
#include "signing.h"
#include "sourcescanner.h"
#include "treeobjects.h"

#include "base/async.h"
#include "download/digest.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentMap>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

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
                    const SigningKey* key, TreeObjects& objects,
                    const QHash<QString, QString>* storedFrames, QString* error)
{
    LibraryStamp stamp;
    for (const GameSource& game : source.games) {
        const QString folder = tree + QLatin1Char('/') + game.nickname;
        if (!QDir().mkpath(folder)) {
            *error = QStringLiteral("%1: cannot create the folder").arg(folder);
            return false;
        }
        const QString manifest = folder + QStringLiteral("/patch.db");
        if (!DatabaseWriter::WriteManifest(manifest, game, objects.chunkIndexes(game.nickname),
                                           error, storedFrames)) {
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
        if (!objects.manifestPlaced(manifest, digest, error))
            return false;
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
    if (key && !key->signFile(library, sigPath, error))
        return false;
    // A signature left from a signed publish no longer matches.
    if (!key)
        QFile::remove(sigPath);
    return LibraryChain::Extend(base, tree, stamp.serial, objects.store(), error);
}

// Fills the new tree: the objects the kept trees name, what others put in
// the served tree, the unchanged files (linked), the changed files
// (copied), each with its object and chunks, then the databases.
// The digests the plan and the copies learned, into the source the
// databases are written from.
void takeDigests(const OutputPlan& plan, PublishSource& content)
{
    QHash<QString, const SourceFile*> learned;
    for (const OutputFile& file : plan.files)
        learned.insert(file.path, &file.source);
    const auto take = [&learned](const QString& folder, SourceFile& file) {
        if (const SourceFile* found = learned.value(folder + QLatin1Char('/') + file.path))
            file = *found;
    };
    for (GameSource& game : content.games) {
        for (SourceFile& file : game.files)
            take(game.nickname, file);
    }
    for (ClientSource& client : content.clients) {
        for (SourceFile& file : client.files)
            take(client.name, file);
    }
}

bool buildTree(const QString& base, const QString& tree, const QStringList& kept, OutputPlan& plan,
               PublishSource& content, const PublishOptions& options, Progress& progress,
               TreeObjects& objects, DigestRecord& record, CompressObjects::Summary* compressed,
               QString* error)
{
    if (!objects.keepNamed(kept, error))
        return false;
    for (const QString& path : plan.foreign) {
        if (!OutputSync::CarryOver(base, tree, path, error))
            return false;
    }
    // Copying is reading, checking, cutting and writing each changed file:
    // most of a first publish, and one core's work for each file, so the
    // files are copied on every core at once. Placing them as objects
    // follows in order.
    std::vector<std::unique_ptr<ChunkSink>> sinks(size_t(plan.files.size()));
    QList<qsizetype> changed;
    for (qsizetype i = 0; i < plan.files.size(); ++i) {
        if (plan.files.at(i).changed) {
            sinks[size_t(i)] = objects.sinkFor(plan.files.at(i));
            changed << i;
        }
    }
    std::mutex failureLock;
    QString failure;
    std::atomic<bool> failed{false};
    OutputFile* files = plan.files.data(); // detached once, here, not on every core
    QtConcurrent::blockingMap(Async::Pool(), changed, [&](qsizetype i) {
        if (failed.load())
            return;
        QString copyError;
        if (OutputSync::CopyFile(tree, files[i], progress, sinks[size_t(i)].get(), &record,
                                 &copyError))
            return;
        const std::lock_guard<std::mutex> hold(failureLock);
        if (!failed.exchange(true))
            failure = copyError;
    });
    if (failed.load()) {
        *error = failure;
        return false;
    }
    for (qsizetype i = 0; i < plan.files.size(); ++i) {
        const OutputFile& file = plan.files.at(i);
        if (!file.changed && !OutputSync::CarryOver(base, tree, file.path, error))
            return false;
        if (!objects.filePlaced(file, sinks[size_t(i)].get(), error))
            return false;
    }
    takeDigests(plan, content);
    QHash<QString, QString> frames;
    if (options.compress && !CompressObjects::Run(base, tree, content, objects, options.verifyAll,
                                                  &frames, compressed, error))
        return false;
    return writeDatabases(base, tree, content, options.key, objects,
                          options.compress ? &frames : nullptr, error);
}

} // namespace

int Publish(const QString& sourceArgument, const QString& outputArgument, QTextStream& out,
            QTextStream& err, const PublishOptions& options)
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
    DigestRecord record(DigestRecord::PathIn(output), !options.verifyAll);
    // Files the record does not know are read once, when they are copied
    // (or planned against a file of their size in the served tree).
    PublishSource content = ScanSource(source, markers.path(), problems, warnings, &record, true);
    for (const QString& warning : warnings)
        err << "kel_publish: warning: " << warning << Qt::endl;

    // Nothing in OUTPUT is read before the lock is held: a run that read
    // the served tree while another replaced it would plan from a tree
    // that is gone. Without a folder to publish into (or with faults in
    // SOURCE that end the run anyway) there is nothing to lock.
    PublishLock lock;
    const QFileInfo outputInfo(output);
    const bool lockable =
        problems.isEmpty() ? !outputInfo.exists() || outputInfo.isDir() : outputInfo.isDir();
    QString error;
    if (lockable && lock.take(output, &error) != PublishLock::Result::Taken) {
        err << "kel_publish: " << error << Qt::endl;
        return 1;
    }
    OutputTrees trees(output, problems);
    OutputPlan plan = problems.isEmpty()
                          ? PlanOutput(trees.servedTree(), content, !trees.flatLayout(), problems,
                                       options.verifyAll, &record)
                          : OutputPlan();
    if (!problems.isEmpty()) {
        // A folder made only to lock it is not left behind.
        if (lock.created())
            QDir().rmdir(output);
        report(err, problems);
        return 1;
    }
    if (!trees.discardLeftovers(&error)) {
        err << "kel_publish: " << error << Qt::endl;
        return 1;
    }
    out << "publishing " << content.games.size() << " games and " << content.clients.size()
        << " client builds: " << plan.copyCount << " files (" << plan.copyBytes << " bytes) to copy"
        << Qt::endl;

    Progress progress(out, plan.copyCount, plan.copyBytes);
    const QString tree = trees.startTree(&error);
    TreeObjects objects(trees.servedTree(), tree, options.chunkThreshold, out, options.verifyAll);
    CompressObjects::Summary compressed;
    const bool built = !tree.isEmpty() &&
                       buildTree(trees.servedTree(), tree, trees.keptTrees(), plan, content,
                                 options, progress, objects, record, &compressed, &error) &&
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
    // Without it the next publish reads every file again, and that is all.
    if (!record.save(&error))
        err << "kel_publish: warning: " << error << Qt::endl;

    out << "published to " << output << ": " << progress.files() << " files copied ("
        << progress.bytes() << " bytes), " << plan.files.size() - plan.copyCount << " unchanged, "
        << plan.removedCount << " removed" << Qt::endl;
    if (objects.indexesWritten() > 0)
        out << "objects: " << objects.indexesWritten() << " new chunk indexes written" << Qt::endl;
    if (options.compress)
        out << "compressed: " << compressed.compressed << " of " << compressed.files
            << " game file contents (" << compressed.made << " compressed now); a first install "
            << "fetches " << compressed.wireBytes << " of " << compressed.plainBytes
            << " bytes; the compressed objects add " << compressed.addedBytes
            << " bytes to the tree" << Qt::endl;
    // Last, for whoever sets up the web server: the link, not the tree it
    // names now, is the root to serve.
    out << "serve " << QDir(output).absolutePath() << "/current" << Qt::endl;
    return 0;
}
