/*
 * Brings a remote up to date with a local tree through rclone, sending what the remote is not
 * known to hold. PushToRemote() resolves the tree and hands it to Push::run(), which hashes it,
 * lists the remote, reads the earlier records, writes its own .list, uploads stage by stage,
 * writes .done and at last removes what has been retired. The listing in remoteSizes and the
 * sorted records decide both what is sent and what is removed, so both are loaded before the first
 * upload. A failing step ends the run with status 1.
 */
#include "remotepush.h"

#include "pushrecords.h"
#include "rclone.h"

#include "download/digest.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <algorithm>

namespace {

const qint64 kKeepSeconds = 24 * 3600;
const QString kRecords = QStringLiteral("kel-push");

// The order of uploads.
enum class Stage
{
    Objects,
    Files,
    Manifests,
    Signature,
    Library,
};
const Stage kStages[] = {Stage::Objects, Stage::Files, Stage::Manifests, Stage::Signature,
                         Stage::Library};

QString stageName(Stage stage)
{
    switch (stage) {
    case Stage::Objects:
        return QStringLiteral("objects");
    case Stage::Files:
        return QStringLiteral("files");
    case Stage::Manifests:
        return QStringLiteral("manifests");
    case Stage::Signature:
        return QStringLiteral("library.db.sig");
    case Stage::Library:
        return QStringLiteral("library.db");
    }
    return QString();
}

bool isSha256(const QString& text)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return hex.match(text).hasMatch();
}

// Sorts a path by its form alone: "game/patch.db" is a manifest, while "patch.db" and
// "a/b/patch.db", with no slash and two, count as plain files. A file below objects/ whose name is
// not a SHA-256 is a plain file too, since its name says nothing about its content.
Stage stageOf(const QString& path)
{
    if (path == QLatin1String("library.db"))
        return Stage::Library;
    if (path == QLatin1String("library.db.sig"))
        return Stage::Signature;
    if (path.startsWith(QLatin1String("objects/")) && isSha256(path.section(QLatin1Char('/'), -1)))
        return Stage::Objects;
    if (path.count(QLatin1Char('/')) == 1 && path.endsWith(QLatin1String("/patch.db")))
        return Stage::Manifests;
    return Stage::Files;
}

// A remote ending in ":" or "/" takes the path directly, so "store:" gives "store:kel-push", while
// "store:bucket" gives "store:bucket/kel-push".
QString joined(const QString& remote, const QString& path)
{
    if (remote.endsWith(QLatin1Char('/')) || remote.endsWith(QLatin1Char(':')))
        return remote + path;
    return remote + QLatin1Char('/') + path;
}

struct LocalFile
{
    QString path;
    Stage stage = Stage::Files;
    PushRecords::Entry entry;
};

// Every file of the tree with its SHA-256. A file that is a hard link of an
// object (as the publisher places them) takes the object's name; the
// others are read.
bool scanTree(const QString& tree, QList<LocalFile>& files, QString& error)
{
    // Inode number to object name; hard links of one file share the inode, so a match saves
    // reading the content.
    QHash<quint64, QString> objectByInode;
    QDirIterator it(tree, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString absolute = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink())
            continue;
        LocalFile file;
        file.path = QDir(tree).relativeFilePath(absolute);
        file.stage = stageOf(file.path);
        file.entry.size = info.size();
        if (file.stage == Stage::Objects) {
            // The name is taken as the hash; the object's content is not read here.
            file.entry.sha256 = info.fileName();
            struct stat status;
            if (::stat(QFile::encodeName(absolute).constData(), &status) == 0)
                objectByInode.insert(quint64(status.st_ino), file.entry.sha256);
        }
        files << file;
    }
    // A second pass, because the iterator may meet a link before the object it shares its inode
    // with.
    for (LocalFile& file : files) {
        if (!file.entry.sha256.isEmpty())
            continue;
        const QString absolute = tree + QLatin1Char('/') + file.path;
        struct stat status;
        if (::stat(QFile::encodeName(absolute).constData(), &status) == 0)
            file.entry.sha256 = objectByInode.value(quint64(status.st_ino));
        if (file.entry.sha256.isEmpty())
            file.entry.sha256 = FileDigest(absolute, Digest::Algorithm::Sha256);
        if (file.entry.sha256.isEmpty()) {
            error = file.path + QStringLiteral(": cannot be read");
            return false;
        }
    }
    return true;
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(data) == data.size() && file.flush();
}

// Empty for a missing file as well, which is how a push without a .done reaches Parse().
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One push, for a single call of run(): remoteSizes and records fill up during it and are not
// reset. The temporary folder holds the lists given to rclone and goes with the object.
class Push
{
public:
    Push(const QString& remoteSpec, QTextStream& outStream, QTextStream& errStream)
        : remote(remoteSpec), out(outStream), err(errStream), rclone(outStream)
    {
    }

    int run(const QString& tree);

private:
    bool fail(const QString& what)
    {
        err << "kel_publish: push to " << remote << " failed: " << what << Qt::endl;
        return false;
    }
    // fail() with what rclone said.
    bool fail(const QString& what, const Rclone::Result& result)
    {
        for (const QString& line : result.errors)
            err << "rclone: " << line << Qt::endl;
        if (result.started && result.exitCode != 0)
            err << "rclone ended with status " << result.exitCode << Qt::endl;
        return fail(what);
    }
    bool listRemote();
    bool readRecords();
    bool copyList(const QString& stage, const QString& tree, const QList<LocalFile>& files);
    bool putText(const QString& path, const QByteArray& text);
    bool removePaths(const QStringList& paths);
    bool retire(const QHash<QString, PushRecords::Entry>& pushed);

    const QString remote;
    QTextStream& out;
    QTextStream& err;
    Rclone rclone;
    QTemporaryDir work;
    QHash<QString, qint64> remoteSizes;
    QList<PushRecords::Record> records; // sorted by start
};

bool Push::listRemote()
{
    // Prints size, tab and path for each file, such as 512, a tab, then game/patch.db.
    const Rclone::Result listing = rclone.run(
        {QStringLiteral("lsf"), QStringLiteral("--recursive"), QStringLiteral("--files-only"),
         QStringLiteral("--format"), QStringLiteral("sp"), QStringLiteral("--separator"),
         QStringLiteral("\t"), remote});
    // 3: the remote folder does not exist yet, so it holds nothing.
    if (listing.started && listing.exitCode == 3)
        return true;
    if (!listing.ok())
        return fail(QStringLiteral("cannot list what it holds"), listing);
    for (const QByteArray& line : listing.output.split('\n')) {
        // The first tab ends the size, so a tab within a path stays in the path; the empty piece
        // after the last newline has none and is skipped.
        const int tab = line.indexOf('\t');
        if (tab > 0)
            remoteSizes.insert(QString::fromUtf8(line.mid(tab + 1)), line.left(tab).toLongLong());
    }
    return true;
}

bool Push::readRecords()
{
    bool any = false;
    for (auto it = remoteSizes.constBegin(); it != remoteSizes.constEnd(); ++it)
        any = any || it.key().startsWith(kRecords + QLatin1Char('/'));
    if (!any)
        return true;
    const QString local = work.filePath(QStringLiteral("records"));
    const Rclone::Result copied =
        rclone.run({QStringLiteral("copy"), joined(remote, kRecords), local});
    if (!copied.ok())
        return fail(QStringLiteral("cannot read its records in %1/").arg(kRecords), copied);
    const QStringList lists = QDir(local).entryList({QStringLiteral("*.list")}, QDir::Files);
    for (const QString& list : lists) {
        const QString name = list.chopped(5);
        PushRecords::Record record;
        // One unreadable record stops the push: left out, it could hide that a path was
        // overwritten since, or that a library still in use names a file.
        if (!PushRecords::Parse(name, readFile(local + QLatin1Char('/') + list),
                                readFile(local + QLatin1Char('/') + name + QLatin1String(".done")),
                                record))
            return fail(QStringLiteral("%1/%2 cannot be read").arg(kRecords, list));
        records << record;
    }
    // SurelyHolds() relies on this order.
    std::sort(records.begin(), records.end(),
              [](const PushRecords::Record& a, const PushRecords::Record& b) {
                  return a.started < b.started;
              });
    return true;
}

// Sends files in one rclone copy, their paths kept, and returns true only when all are up, which
// the order of stages rests on.
bool Push::copyList(const QString& stage, const QString& tree, const QList<LocalFile>& files)
{
    qint64 bytes = 0;
    QByteArray list;
    for (const LocalFile& file : files) {
        list += file.path.toUtf8() + '\n';
        bytes += file.entry.size;
    }
    out << "pushing " << stage << ": " << files.size() << " files, " << bytes << " bytes"
        << Qt::endl;
    // --files-from-raw takes each line of this list as a path exactly as written. --ignore-times
    // below makes rclone send even a file whose size and time match on the remote, as one listed
    // here may differ in content alone.
    const QString listFile = work.filePath(QStringLiteral("upload.txt"));
    if (!writeFile(listFile, list))
        return fail(QStringLiteral("cannot write %1").arg(listFile));
    // What to send was decided here; rclone neither lists nor compares.
    const Rclone::Result copied =
        rclone.run({QStringLiteral("copy"), tree, remote, QStringLiteral("--files-from-raw"),
                    listFile, QStringLiteral("--no-traverse"), QStringLiteral("--ignore-times")},
                   stage, int(files.size()), bytes);
    if (!copied.ok())
        return fail(QStringLiteral("%1 could not be sent").arg(stage), copied);
    // rclone's last statistics may be from before its end.
    if (rclone.shownFileCount() != files.size() || rclone.shownByteCount() != bytes)
        out << "pushed " << stage << ": " << files.size() << "/" << files.size() << " files, "
            << bytes << "/" << bytes << " bytes done" << Qt::endl;
    return true;
}

bool Push::putText(const QString& path, const QByteArray& text)
{
    const QString local = work.filePath(QStringLiteral("record"));
    if (!writeFile(local, text))
        return fail(QStringLiteral("cannot write %1").arg(local));
    // copyto names the target file itself, so the one local name "record" serves for both .list
    // and .done.
    const Rclone::Result copied =
        rclone.run({QStringLiteral("copyto"), local, joined(remote, path)});
    if (!copied.ok())
        return fail(QStringLiteral("%1 could not be written").arg(path), copied);
    return true;
}

bool Push::removePaths(const QStringList& paths)
{
    // rclone's delete takes everything below the remote unless the list narrows it, so nothing is
    // started without paths.
    if (paths.isEmpty())
        return true;
    const QString listFile = work.filePath(QStringLiteral("remove.txt"));
    if (!writeFile(listFile, paths.join(QLatin1Char('\n')).toUtf8() + '\n'))
        return fail(QStringLiteral("cannot write %1").arg(listFile));
    const Rclone::Result removed = rclone.run(
        {QStringLiteral("delete"), remote, QStringLiteral("--files-from-raw"), listFile});
    if (!removed.ok())
        return fail(QStringLiteral("files no library names any more could not be removed"),
                    removed);
    return true;
}

// For example, with pushes begun in turn and finished 50 hours, 30 hours and a moment ago, only
// the first is retired: the second was the one served 24 hours ago, so its library may have been
// read since.
bool Push::retire(const QHash<QString, PushRecords::Entry>& pushed)
{
    const QList<PushRecords::Record> retired =
        PushRecords::Retired(records, QDateTime::currentDateTimeUtc(), kKeepSeconds);
    if (retired.isEmpty())
        return true;
    QList<PushRecords::Record> kept;
    QStringList recordFiles;
    for (const PushRecords::Record& record : records) {
        bool isRetired = false;
        for (const PushRecords::Record& old : retired)
            isRetired = isRetired || old.name == record.name;
        if (!isRetired)
            kept << record;
    }
    QStringList paths;
    // remoteSizes dates from before the uploads, so this drops paths already gone then, such as
    // those a removal cut short had deleted.
    for (const QString& path : PushRecords::Unnamed(retired, kept, pushed)) {
        if (remoteSizes.contains(path))
            paths << path;
    }
    std::sort(paths.begin(), paths.end());
    // The files first, their records after: a removal killed midway is
    // done again by the next push, which still finds the records.
    if (!removePaths(paths))
        return false;
    // Either file can be absent: a push that never finished has no .done.
    for (const PushRecords::Record& record : retired) {
        for (const char* suffix : {".list", ".done"}) {
            const QString file = kRecords + QLatin1Char('/') + record.name + QLatin1String(suffix);
            if (remoteSizes.contains(file))
                recordFiles << file;
        }
    }
    if (!removePaths(recordFiles))
        return false;
    out << "removed " << paths.size() << " files that no library of the last 24 hours names"
        << Qt::endl;
    return true;
}

int Push::run(const QString& tree)
{
    if (!work.isValid()) {
        fail(QStringLiteral("no temporary folder"));
        return 1;
    }
    QList<LocalFile> files;
    QString error;
    if (!scanTree(tree, files, error)) {
        fail(error);
        return 1;
    }
    QHash<QString, PushRecords::Entry> pushed;
    QString librarySha;
    // The whole tree goes into pushed, not just what is to be sent, since the record must name
    // everything the new library relies on.
    for (const LocalFile& file : files) {
        pushed.insert(file.path, file.entry);
        if (file.stage == Stage::Library)
            librarySha = file.entry.sha256;
    }
    if (librarySha.isEmpty()) {
        fail(QStringLiteral("%1 holds no library.db").arg(tree));
        return 1;
    }
    // The listing must come first: readRecords() looks in it for the records' folder.
    if (!listRemote() || !readRecords())
        return 1;

    // The record goes up before anything it names, so that whatever a
    // killed push leaves is known to the next one.
    const QString name = PushRecords::NewName(QDateTime::currentDateTimeUtc(), librarySha);
    if (!putText(kRecords + QLatin1Char('/') + name + QLatin1String(".list"),
                 PushRecords::ListText(pushed)))
        return 1;

    int sent = 0;
    qint64 sentBytes = 0;
    // A stage starts only after the one before it is fully up; a failure returns at once, so
    // library.db is not sent after a stage that failed.
    for (const Stage stage : kStages) {
        QList<LocalFile> needed;
        for (const LocalFile& file : files) {
            if (file.stage != stage)
                continue;
            // -1 stands for a path not listed and equals no file's size. A remote size of 400
            // against a local 512, as a killed upload can leave, also means sending again.
            const bool sameSize = remoteSizes.value(file.path, -1) == file.entry.size;
            // An object's name fixes its content; a path of today may have
            // changed while keeping its size.
            const bool there =
                sameSize && (stage == Stage::Objects ||
                             PushRecords::SurelyHolds(records, file.path, file.entry.sha256));
            if (!there)
                needed << file;
        }
        if (needed.isEmpty())
            continue;
        if (!copyList(stageName(stage), tree, needed))
            return 1;
        sent += int(needed.size());
        for (const LocalFile& file : needed)
            sentBytes += file.entry.size;
    }

    // Reached once every stage is up. Without the .done the record counts as unfinished and is no
    // proof that its files arrived.
    const QDateTime finished = QDateTime::currentDateTimeUtc();
    if (!putText(kRecords + QLatin1Char('/') + name + QLatin1String(".done"),
                 PushRecords::Stamp(finished).toLatin1() + '\n'))
        return 1;
    PushRecords::Record own;
    PushRecords::Parse(name, PushRecords::ListText(pushed), PushRecords::Stamp(finished).toLatin1(),
                       own);
    // This push joins records only now: during the uploads it would have spoken for files not yet
    // sent, but retire() must count it among the finished ones.
    records << own;
    // The new library is already up here; a failed removal still gives status 1, and the next push
    // tries it again.
    if (!retire(pushed))
        return 1;
    out << "pushed " << tree << " to " << remote << ": " << sent << " files sent (" << sentBytes
        << " bytes), " << files.size() - sent << " already there" << Qt::endl;
    return 0;
}

} // namespace

int PushToRemote(const QString& remote, const QString& output, QTextStream& out, QTextStream& err)
{
    if (Rclone::Program().isEmpty()) {
        err << "kel_publish: --push needs rclone, which is not installed" << Qt::endl;
        return 1;
    }
    // Resolves the link once, so the whole push reads one tree even if current is switched
    // meanwhile; the result is empty when current does not exist.
    const QString tree = QFileInfo(output + QStringLiteral("/current")).canonicalFilePath();
    if (tree.isEmpty() || !QFileInfo(tree).isDir()) {
        err << "kel_publish: " << output << ": no published tree (no current)" << Qt::endl;
        return 1;
    }
    return Push(remote, out, err).run(tree);
}
