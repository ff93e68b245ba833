#include "library/libraryjudge.h"

#include "base/atomicfile.h"
#include "base/programlog.h"
#include "base/sqlitehandle.h"
#include "download/digest.h"
#include "library/librarystore.h"
#include "library/signature.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSqlQuery>

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <unistd.h>
#if defined(Q_OS_UNIX)
#include <signal.h>
#endif

namespace LibraryJudge {

namespace {

void logLine(const QString& line)
{
    WriteLog(line.toLocal8Bit().toStdString());
}

// The result of looking into a candidate library, read-only and without
// running anything the file defines: only the schema table and, with a key,
// the one row of a real `meta` table are read.
struct Inspection
{
    bool readable = false;
    bool hasGames = false;
    bool pinsAll = false; // games.patch_sha256 and clients.sha256 exist
    bool hasSerial = false;
    qint64 serial = -1;
    QString problem;
};

Inspection inspect(const QString& path, bool wantSerial)
{
    Inspection found;
    {
        SqliteHandle db(path, QStringLiteral("LIBRARY_FETCH_CHECK"));
        // SQLite opens any file; the first read tells whether it is a
        // database at all.
        QSqlQuery probe(db.database());
        if (db.isOpen() && probe.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) &&
            db.succeeded(probe)) {
            probe.finish();
            found.readable = true;
            // A view or anything else named like a table is not one: a
            // recursive view would make every later query endless.
            found.hasGames = db.hasTable(QStringLiteral("games"));
            const bool hasMeta = db.hasTable(QStringLiteral("meta"));
            QSqlQuery query(db.database());
            query.setForwardOnly(true);
            if (wantSerial && hasMeta &&
                query.exec(QStringLiteral("SELECT serial FROM meta LIMIT 1")) && query.next()) {
                bool ok = false;
                const qint64 serial = query.value(0).toLongLong(&ok);
                if (ok && query.value(0).typeId() != QMetaType::QString) {
                    found.hasSerial = true;
                    found.serial = serial;
                }
            }
            query.finish();
            // A statement that names a missing column does not prepare.
            found.pinsAll =
                wantSerial &&
                query.prepare(QStringLiteral("SELECT patch_sha256 FROM games LIMIT 0")) &&
                query.prepare(QStringLiteral("SELECT sha256 FROM clients LIMIT 0"));
        } else {
            found.problem = QStringLiteral("not an SQLite database");
        }
    }
    if (found.readable && !found.hasGames)
        found.problem = QStringLiteral("the database has no games table");
    return found;
}

// The name an unnamed body gets while it is checked: this prefix, the
// launcher's process id and the number of the check in the process.
constexpr char kCheckPrefix[] = ".library.db.check-";
std::atomic<int> checkNumber{0};

// A launcher killed while it checked a library leaves that name behind, a
// copy of the whole library. The name carries its process id: the names of
// processes that no longer exist can go.
void RemoveStaleCheckNames(const QString& folder)
{
#if defined(Q_OS_UNIX)
    const QString prefix = QLatin1String(kCheckPrefix);
    const QFileInfoList names = QDir(folder).entryInfoList(
        {prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& name : names) {
        bool ok = false;
        const qint64 pid =
            name.fileName().mid(prefix.size()).section(QLatin1Char('-'), 0, 0).toLongLong(&ok);
        if (!ok || pid <= 0 || pid > std::numeric_limits<pid_t>::max() ||
            pid == QCoreApplication::applicationPid())
            continue;
        if (::kill(pid_t(pid), 0) == -1 && errno == ESRCH)
            QFile::remove(name.filePath());
    }
#else
    Q_UNUSED(folder);
#endif
}

bool storeSerial(const QString& path, qint64 serial)
{
    return AtomicFile::Write(path, QByteArray::number(serial) + '\n').ok();
}

} // namespace

qint64 AcceptedSerial(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const qint64 serial = file.read(64).trimmed().toLongLong(&ok);
    return ok ? serial : -1;
}

namespace {

Verdict JudgeCandidate(const std::shared_ptr<Candidate>& job)
{
    Verdict verdict;
    auto finish = [&verdict](Finding finding, const QString& reason) {
        verdict.finding = finding;
        verdict.reason = reason;
        return verdict;
    };
    const Rules& setup = job->rules;
    QFile& body = *job->body;
    if (!job->expectedSha256.isEmpty()) {
        Digest digest(Digest::Algorithm::Sha256);
        bool read = body.seek(0);
        QByteArray buffer(1 << 20, Qt::Uninitialized);
        for (qint64 got = 1; read && got > 0;) {
            got = body.read(buffer.data(), buffer.size());
            read = got >= 0;
            if (got > 0)
                digest.addData(QByteArrayView(buffer.constData(), got));
        }
        if (!read || digest.hex() != job->expectedSha256)
            return finish(Finding::Unreadable,
                          QStringLiteral("its SHA-256 is not the one that names it"));
    }
    if (setup.keyConfigured) {
        // The signature is checked before anything reads the file: until
        // then it is just bytes from somewhere. It covers every byte.
        bool valid = false;
        if (!job->signature.isEmpty() && body.size() > 0) {
            if (uchar* mapped = body.map(0, body.size())) {
                valid = Signature::Verify(
                    QByteArrayView(reinterpret_cast<const char*>(mapped), body.size()),
                    job->signature, setup.publicKey);
                body.unmap(mapped);
            }
        }
        if (!valid) {
            // A publish replaces the library and its signature one after
            // the other; a reader caught in between sees a mismatch once.
            if (!job->retried && !job->signature.isEmpty()) {
                verdict.retry = true;
                return verdict;
            }
            QString problem;
            if (job->signatureTooLarge)
                problem =
                    QStringLiteral("its signature is larger than %1 bytes").arg(kMaxSignatureBytes);
            else if (job->signature.isEmpty())
                problem = QStringLiteral("its signature is missing");
            else
                problem = QStringLiteral("its signature does not match");
            return finish(Finding::Unverified, problem);
        }
    }

    // SQLite needs a name: the checked bytes get one only now, for the
    // moment of the check and the store.
    QString path = job->bodyPath;
#if defined(O_TMPFILE)
    if (path.isEmpty() && job->unnamedFd >= 0) {
        RemoveStaleCheckNames(job->unnamedFolder);
        const QString linked = QDir(job->unnamedFolder)
                                   .filePath(QLatin1String(kCheckPrefix) +
                                             QString::number(QCoreApplication::applicationPid()) +
                                             QLatin1Char('-') + QString::number(++checkNumber));
        ::unlink(QFile::encodeName(linked).constData());
        const QByteArray proc = "/proc/self/fd/" + QByteArray::number(job->unnamedFd);
        if (::linkat(AT_FDCWD, proc.constData(), AT_FDCWD, QFile::encodeName(linked).constData(),
                     AT_SYMLINK_FOLLOW) == 0) {
            path = linked;
            verdict.linked = linked;
        }
    }
#endif
    if (path.isEmpty())
        return finish(Finding::NotSaved, QStringLiteral("no temporary file can be created"));
    const Inspection found = inspect(path, setup.keyConfigured);
    if (!found.problem.isEmpty())
        return finish(Finding::Unreadable, found.problem);
    if (setup.keyConfigured) {
        if (!found.hasSerial)
            return finish(Finding::Unverified, QStringLiteral("it carries no serial"));
        // Signed but without the digests that pin the manifests and files:
        // nothing it lists could be checked.
        if (!found.pinsAll)
            return finish(Finding::Unverified,
                          QStringLiteral("it does not pin the manifests and files by SHA-256"));
        const qint64 accepted = AcceptedSerial(setup.serialPath);
        verdict.older = found.serial < accepted;
        if (verdict.older)
            return finish(Finding::Unverified,
                          QStringLiteral("its serial %1 is older than serial %2 already accepted")
                              .arg(found.serial)
                              .arg(accepted));
    }
    // A fetch being destroyed stores nothing.
    if (job->abandoned)
        return finish(Finding::NotSaved, QStringLiteral("the launcher is closing"));
    // The validators describe the copy on disk: gone before it changes. A
    // copy no key accepted loses the record of one before it is stored.
    LibraryValidators::Remove(setup.validatorsPath);
    if (!setup.keyConfigured && !LibraryStore::ForgetKey(setup.keyRecordPath)) {
        logLine(QStringLiteral("Failed to save file ") + QFileInfo(setup.keyRecordPath).fileName());
        return finish(Finding::NotSaved, QStringLiteral("it could not be saved"));
    }
    // The body stays open: an unnamed file is reachable only through it.
    if (!LibraryStore::StoreFile(path, setup.libraryPath))
        return finish(Finding::NotSaved, QStringLiteral("it could not be saved"));
    if (setup.keyConfigured) {
        if (!storeSerial(setup.serialPath, found.serial))
            logLine(QStringLiteral("Failed to save file ") +
                    QFileInfo(setup.serialPath).fileName());
        if (!LibraryStore::RecordKey(setup.keyRecordPath, setup.publicKey))
            logLine(QStringLiteral("Failed to save file ") +
                    QFileInfo(setup.keyRecordPath).fileName());
    }
    if (!job->validators.write(setup.validatorsPath))
        logLine(QStringLiteral("Failed to save file ") +
                QFileInfo(setup.validatorsPath).fileName());
    return finish(Finding::Stored, QString());
}

} // namespace

Verdict Judge(const std::shared_ptr<Candidate>& candidate)
{
    Verdict verdict = JudgeCandidate(candidate);
    // Given up while it was judged: nobody may be left to remove its name.
    if (candidate->abandoned && !verdict.linked.isEmpty()) {
        QFile::remove(verdict.linked);
        verdict.linked.clear();
    }
    return verdict;
}

} // namespace LibraryJudge
