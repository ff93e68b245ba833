#include "publisher.h"

#include "databasewriter.h"
#include "outputplan.h"
#include "outputsync.h"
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

bool writeDatabases(const QString& output, const PublishSource& source, const SigningKey* key,
                    QString* error)
{
    LibraryStamp stamp;
    for (const GameSource& game : source.games) {
        const QString folder = output + QLatin1Char('/') + game.nickname;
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
    // Last, so the library names only games whose files and manifests are
    // already in place.
    const QString library = output + QStringLiteral("/library.db");
    // Launchers refuse a library whose serial is lower than one they have
    // seen. The time in seconds keeps the serial growing even when OUTPUT
    // is lost and published again from scratch.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    stamp.serial = qMax(DatabaseWriter::ReadSerial(library) + 1, now.toSecsSinceEpoch());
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
    const OutputPlan plan =
        problems.isEmpty() ? PlanOutput(output, content, problems) : OutputPlan();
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
    out << "publishing " << content.games.size() << " games and " << content.clients.size()
        << " client builds: " << plan.copyCount << " files (" << plan.copyBytes << " bytes) to copy"
        << Qt::endl;

    QStringList errors;
    int removed = OutputSync::RemoveFiles(output, plan.blockers, &errors);
    Progress progress(out, plan.copyCount, plan.copyBytes);
    QString error;
    for (const OutputFile& file : plan.files) {
        if (errors.isEmpty() && file.changed &&
            !OutputSync::CopyFile(output, file, progress, &error))
            errors << error;
    }
    if (errors.isEmpty() && !writeDatabases(output, content, key, &error))
        errors << error;
    if (errors.isEmpty())
        removed += OutputSync::RemoveFiles(output, plan.stale, &errors);
    for (const QString& line : std::as_const(errors))
        err << "kel_publish: " << line << Qt::endl;
    if (!errors.isEmpty())
        return 1;

    out << "published to " << output << ": " << progress.files() << " files copied ("
        << progress.bytes() << " bytes), " << plan.files.size() - plan.copyCount << " unchanged, "
        << removed << " removed" << Qt::endl;
    return 0;
}
