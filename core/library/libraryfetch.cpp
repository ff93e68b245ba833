#include "library/libraryfetch.h"

#include "base/async.h"
#include "base/atomicfile.h"
#include "base/bytesize.h"
#include "base/programlog.h"
#include "base/sqlitehandle.h"
#include "library/librarystore.h"
#include "library/requestrules.h"
#include "library/signature.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSslError>
#include <QTemporaryFile>

#include <atomic>
#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <unistd.h>
#if defined(Q_OS_UNIX)
#include <signal.h>
#endif

namespace {

// What the network layer buffers for the transfer; the rest waits in the
// socket until it is on disk.
constexpr qint64 kReadBufferSize = 1 << 20;
// A detached Ed25519 signature is 64 bytes; anything far larger is not one.
constexpr qint64 kMaxSignatureBytes = 4096;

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

// The name an unnamed body gets while it is checked: this prefix and the
// launcher's process id.
constexpr char kCheckPrefix[] = ".library.db.check-";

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
        const qint64 pid = name.fileName().mid(prefix.size()).toLongLong(&ok);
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

namespace {

// Offline, for the library: the server cannot be reached, or the network
// failed in a way Qt does not name.
bool LibraryUnreachable(QNetworkReply::NetworkError error)
{
    return RequestRules::IsUnreachable(error) || error == QNetworkReply::UnknownNetworkError;
}

// How much a failure says about the library when every server failed: a
// library that arrived and failed its checks says more than one that never
// arrived.
int Weight(LibraryFetch::Outcome outcome)
{
    switch (outcome) {
    case LibraryFetch::Outcome::Unverified:
        return 3;
    case LibraryFetch::Outcome::Unreadable:
        return 2;
    default:
        return 1;
    }
}

} // namespace

// What one library transfer received and what its check needs: handed
// whole to the check on the thread pool, so the check never reaches into
// the fetch.
struct LibraryFetch::Job
{
    Setup setup;
    std::unique_ptr<QFile> body; // the received bytes, unnamed where the system allows
    QString bodyPath;            // a name that opens it (for SQLite and the store)
    int unnamedFd = -1;          // the unnamed body's descriptor, owned by body
    QString unnamedFolder;       // where the unnamed body lies
    QByteArray signature;
    bool signatureTooLarge = false;
    bool retried = false;
    LibraryValidators validators; // kept with the library when it is stored
    std::atomic<bool> abandoned{false};
};

LibraryFetch::LibraryFetch(QObject* parent) : QObject(parent)
{
    silenceTimer.setSingleShot(true);
    connect(&silenceTimer, &QTimer::timeout, this, &LibraryFetch::silence);
}

LibraryFetch::~LibraryFetch()
{
    dropReply();
    abandonCheck();
    if (!checkName.isEmpty())
        QFile::remove(checkName);
}

void LibraryFetch::dropReply()
{
    silenceTimer.stop();
    // The abandoned transfer must not reach a fetch being destroyed.
    RequestRules::Abandon(reply, this);
    reply = nullptr;
}

qint64 LibraryFetch::AcceptedSerial(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const qint64 serial = file.read(64).trimmed().toLongLong(&ok);
    return ok ? serial : -1;
}

void LibraryFetch::start(const Setup& newSetup)
{
    // A fetch still running is given up: its outcome would no longer be
    // news.
    dropReply();
    abandonCheck();
    setup = newSetup;
    running = true;
    unreachable = false;
    failures.clear();
    serverIndex = 0;
    stored = LibraryValidators::Read(setup.validatorsPath);
    if (setup.keyConfigured && setup.publicKey.isEmpty()) {
        // Fail closed: a public_key line that holds no key must not turn
        // into unsigned publishing, and no transfer can change that.
        QMetaObject::invokeMethod(
            this,
            [this] {
                done(Outcome::Unverified,
                     QStringLiteral("the public key in the settings is not usable"));
            },
            Qt::QueuedConnection);
        return;
    }
    if (setup.servers.isEmpty()) {
        QMetaObject::invokeMethod(
            this, [this] { done(Outcome::NotFetched, QStringLiteral("no server address known")); },
            Qt::QueuedConnection);
        return;
    }
    tryServer();
}

void LibraryFetch::tryServer()
{
    retried = false;
    unconditional = false;
    startLibrary();
}

bool LibraryFetch::openBody()
{
    job = std::make_shared<Job>();
    job->setup = setup;
    // In the system's temporary folder first: the store copies the checked
    // bytes into a file of its own anyway, and a launcher killed while checking
    // then leaves no name in the working folder. An unnamed file, where the
    // system has them, leaves nothing at all when killed during the
    // transfer. Beside library.db only when neither works.
    const QFileInfo target(setup.libraryPath);
    const QString folders[] = {QDir::tempPath(), target.absolutePath()};
#if defined(O_TMPFILE)
    for (const QString& folder : folders) {
        const int fd =
            ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0)
            continue;
        auto file = std::make_unique<QFile>();
        if (file->open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
            job->unnamedFd = fd;
            job->unnamedFolder = folder;
            job->body = std::move(file);
            return true;
        }
        ::close(fd);
    }
#endif
    for (const QString& folder : folders) {
        auto file = std::make_unique<QTemporaryFile>(QDir(folder).filePath(
            QStringLiteral(".") + target.fileName() + QStringLiteral(".part-XXXXXX")));
        if (file->open()) {
            job->bodyPath = file->fileName();
            job->body = std::move(file);
            return true;
        }
    }
    return false;
}

bool LibraryFetch::mayAskConditionally() const
{
    // Only a copy that counts may be kept on a 304, and only the server
    // that made the validators can compare them.
    return !unconditional && stored.hasLibrary() && stored.server == server().label() &&
           LibraryStore::Usable(setup.libraryPath, setup.keyRecordPath, setup.keyConfigured,
                                setup.publicKey);
}

void LibraryFetch::watch(QNetworkReply* watched)
{
    // Any sign of life from the server puts the silence off again.
    const auto alive = [this] { silenceTimer.start(setup.silenceMs); };
    connect(watched, &QNetworkReply::metaDataChanged, this, alive);
    connect(watched, &QNetworkReply::readyRead, this, alive);
    connect(watched, &QNetworkReply::errorOccurred, this, [this](QNetworkReply::NetworkError code) {
        // The aborts after an oversized body or a silence are ours, not the
        // network's.
        if (!tooLarge && !silent)
            logLine(QStringLiteral("Network Error: %1").arg(int(code)));
    });
    connect(watched, &QNetworkReply::sslErrors, this, [this](const QList<QSslError>& errors) {
        // Never ignored: the transfer ends, and the first reason is kept for
        // the message.
        if (!errors.isEmpty() && sslProblem.isEmpty())
            sslProblem = errors.first().errorString();
    });
    silenceTimer.start(setup.silenceMs);
}

void LibraryFetch::startLibrary()
{
    received = 0;
    tooLarge = false;
    silent = false;
    writeFailed = false;
    libraryUnchanged = false;
    signatureTooLarge = false;
    sslProblem.clear();
    got = LibraryValidators();
    got.server = server().label();
    if (!openBody()) {
        QMetaObject::invokeMethod(
            this,
            [this] { done(Outcome::NotSaved, QStringLiteral("no temporary file can be created")); },
            Qt::QueuedConnection);
        return;
    }
    QNetworkRequest request = RequestRules::MakeRequest(RequestRules::MakeUrl(
        server().base, QFileInfo(setup.libraryPath).fileName(), server().port));
    if (mayAskConditionally()) {
        if (!stored.libraryEtag.isEmpty())
            request.setRawHeader("If-None-Match", stored.libraryEtag);
        if (!stored.libraryModified.isEmpty())
            request.setRawHeader("If-Modified-Since", stored.libraryModified);
    }
    reply = manager.get(request);
    reply->setReadBufferSize(kReadBufferSize);
    connect(reply, &QNetworkReply::metaDataChanged, this, &LibraryFetch::libraryReadyRead);
    connect(reply, &QNetworkReply::readyRead, this, &LibraryFetch::libraryReadyRead);
    connect(reply, &QNetworkReply::finished, this, &LibraryFetch::libraryFinished);
    watch(reply);
}

void LibraryFetch::libraryReadyRead()
{
    if (!reply || tooLarge)
        return;
    // The announced length is judged as soon as the head is in, before a
    // single byte of the body has to arrive.
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && announced.toLongLong() > setup.maxBytes) {
        tooLarge = true;
        reply->abort();
        return;
    }
    const QByteArray data = reply->readAll();
    received += data.size();
    if (received > setup.maxBytes) {
        tooLarge = true;
        reply->abort();
        return;
    }
    if (!writeFailed && job->body->write(data) != data.size())
        writeFailed = true;
}

void LibraryFetch::silence()
{
    if (!reply)
        return;
    silent = true;
    reply->abort();
}

QString LibraryFetch::transferFailure(QNetworkReply* failed, bool* unreachableServer)
{
    *unreachableServer = false;
    if (tooLarge)
        return QStringLiteral("the library is larger than %1")
            .arg(ByteSize::WholeMiB(quint64(setup.maxBytes)));
    if (silent) {
        *unreachableServer = true;
        return QStringLiteral("the server sent nothing for %1 s")
            .arg(QString::number(setup.silenceMs / 1000.0));
    }
    const int status = failed->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (failed->error() == QNetworkReply::NoError && status >= 300 && status < 400)
        return QStringLiteral("the server redirected the request elsewhere");
    QString text = RequestRules::FailureText(failed->error(), status);
    *unreachableServer = LibraryUnreachable(failed->error());
    if (!sslProblem.isEmpty())
        text += QStringLiteral(" (") + sslProblem + QStringLiteral(")");
    return text;
}

void LibraryFetch::libraryFinished()
{
    if (!reply)
        return;
    silenceTimer.stop();
    libraryReadyRead();
    QNetworkReply* finishedReply = reply;
    reply = nullptr;
    finishedReply->deleteLater();
    const int status = finishedReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!tooLarge && !silent && finishedReply->error() == QNetworkReply::NoError && status == 304 &&
        mayAskConditionally()) {
        // The copy on disk is the one the server publishes; with a key its
        // signature is asked the same way.
        libraryUnchanged = true;
        job.reset();
        if (setup.keyConfigured)
            startSignature(true);
        else
            done(Outcome::Current, QStringLiteral("the stored library is current"));
        return;
    }
    if (tooLarge || !RequestRules::Succeeded(finishedReply)) {
        bool offline = false;
        const QString text = transferFailure(finishedReply, &offline);
        serverFailed(Outcome::NotFetched, text, offline);
        return;
    }
    if (writeFailed || !job->body->flush()) {
        // The disk is full or failing: the same line as any other save.
        logLine(QStringLiteral("Failed to save file ") + QFileInfo(setup.libraryPath).fileName());
        done(Outcome::NotSaved, QStringLiteral("it could not be saved"));
        return;
    }
    got.libraryEtag = finishedReply->rawHeader("ETag");
    got.libraryModified = finishedReply->rawHeader("Last-Modified");
    if (setup.keyConfigured)
        startSignature(false);
    else
        check();
}

void LibraryFetch::startSignature(bool conditional)
{
    QNetworkRequest request = RequestRules::MakeRequest(RequestRules::MakeUrl(
        server().base, QFileInfo(setup.libraryPath).fileName() + QStringLiteral(".sig"),
        server().port));
    if (conditional) {
        if (!stored.signatureEtag.isEmpty())
            request.setRawHeader("If-None-Match", stored.signatureEtag);
        if (!stored.signatureModified.isEmpty())
            request.setRawHeader("If-Modified-Since", stored.signatureModified);
    }
    silent = false;
    reply = manager.get(request);
    reply->setReadBufferSize(kMaxSignatureBytes);
    connect(reply, &QNetworkReply::readyRead, this, [this] {
        if (!job)
            return;
        job->signature += reply->readAll();
        if (job->signature.size() > kMaxSignatureBytes) {
            signatureTooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, &LibraryFetch::signatureFinished);
    watch(reply);
}

void LibraryFetch::signatureFinished()
{
    if (!reply)
        return;
    silenceTimer.stop();
    QNetworkReply* finishedReply = reply;
    reply = nullptr;
    finishedReply->deleteLater();
    const int status = finishedReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (libraryUnchanged) {
        if (finishedReply->error() == QNetworkReply::NoError && status == 304) {
            done(Outcome::Current, QStringLiteral("the stored library is current"));
            return;
        }
        // The library did not change but its signature did (or is gone):
        // the pair is judged afresh, both fetched whole.
        unconditional = true;
        startLibrary();
        return;
    }
    if (!signatureTooLarge)
        job->signature += finishedReply->readAll();
    if (signatureTooLarge || job->signature.size() > kMaxSignatureBytes) {
        job->signature.clear();
        job->signatureTooLarge = true;
    } else if (!RequestRules::Succeeded(finishedReply)) {
        job->signature.clear(); // judged as a missing signature
    } else {
        got.signatureEtag = finishedReply->rawHeader("ETag");
        got.signatureModified = finishedReply->rawHeader("Last-Modified");
    }
    check();
}

void LibraryFetch::check()
{
    // Hashing, opening and copying a library of 100,000 games takes tens
    // of milliseconds or more: the window must not wait for it. The check
    // gets the job (body, signature, settings) and nothing else; until the
    // verdict is back the fetch does not touch it.
    job->retried = retried;
    job->validators = got;
    checkingJob = std::move(job);
    const std::shared_ptr<Job> mine = checkingJob;
    checking = Async::Run(
        this, [mine] { return Judge(mine); },
        [this, mine](const Verdict& verdict) {
            if (checkingJob != mine)
                return; // abandoned meanwhile
            checkingJob.reset();
            checking = QFuture<Verdict>();
            checkName = verdict.linked;
            if (verdict.retry) {
                retried = true;
                startLibrary();
                return;
            }
            if (verdict.outcome == Outcome::Stored || verdict.outcome == Outcome::NotSaved)
                done(verdict.outcome, verdict.reason);
            else
                serverFailed(verdict.outcome, verdict.reason, false);
        });
}

void LibraryFetch::abandonCheck()
{
    if (!checkingJob)
        return;
    checkingJob->abandoned = true;
    checking.waitForFinished();
    const QString linked = checking.result().linked;
    checkingJob.reset();
    checking = QFuture<Verdict>();
    if (!linked.isEmpty())
        QFile::remove(linked);
}

LibraryFetch::Verdict LibraryFetch::Judge(const std::shared_ptr<Job>& job)
{
    Verdict verdict;
    auto finish = [&verdict](Outcome outcome, const QString& reason) {
        verdict.outcome = outcome;
        verdict.reason = reason;
        return verdict;
    };
    const Setup& setup = job->setup;
    QFile& body = *job->body;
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
            return finish(Outcome::Unverified, problem);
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
                                             QString::number(QCoreApplication::applicationPid()));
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
        return finish(Outcome::NotSaved, QStringLiteral("no temporary file can be created"));
    const Inspection found = inspect(path, setup.keyConfigured);
    if (!found.problem.isEmpty())
        return finish(Outcome::Unreadable, found.problem);
    if (setup.keyConfigured) {
        if (!found.hasSerial)
            return finish(Outcome::Unverified, QStringLiteral("it carries no serial"));
        // Signed but without the digests that pin the manifests and files:
        // nothing it lists could be checked.
        if (!found.pinsAll)
            return finish(Outcome::Unverified,
                          QStringLiteral("it does not pin the manifests and files by SHA-256"));
        const qint64 accepted = AcceptedSerial(setup.serialPath);
        if (found.serial < accepted)
            return finish(Outcome::Unverified,
                          QStringLiteral("its serial %1 is older than serial %2 already accepted")
                              .arg(found.serial)
                              .arg(accepted));
    }
    // A fetch being destroyed stores nothing.
    if (job->abandoned)
        return finish(Outcome::NotSaved, QStringLiteral("the launcher is closing"));
    // The validators describe the copy on disk: gone before it changes. A
    // copy no key accepted loses the record of one before it is stored.
    LibraryValidators::Remove(setup.validatorsPath);
    if (!setup.keyConfigured && !LibraryStore::ForgetKey(setup.keyRecordPath)) {
        logLine(QStringLiteral("Failed to save file ") + QFileInfo(setup.keyRecordPath).fileName());
        return finish(Outcome::NotSaved, QStringLiteral("it could not be saved"));
    }
    // The body stays open: an unnamed file is reachable only through it.
    if (!LibraryStore::StoreFile(path, setup.libraryPath))
        return finish(Outcome::NotSaved, QStringLiteral("it could not be saved"));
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
    return finish(Outcome::Stored, QString());
}

void LibraryFetch::serverFailed(Outcome outcome, const QString& reason, bool unreachableServer)
{
    job.reset();
    failures.append({outcome, reason, unreachableServer});
    if (setup.servers.size() > 1)
        logLine(QStringLiteral("library.db from %1 not used: %2").arg(server().label(), reason));
    if (++serverIndex < setup.servers.size()) {
        // Left behind: the last attempt's check name, before the next one
        // makes its own.
        if (!checkName.isEmpty())
            QFile::remove(checkName);
        checkName.clear();
        tryServer();
        return;
    }
    // Every server failed: the failure that says most, the earliest of
    // equal weight; offline only when no server could be reached at all.
    const Failure* chosen = &failures.first();
    bool allUnreachable = true;
    for (const Failure& failure : std::as_const(failures)) {
        if (Weight(failure.outcome) > Weight(chosen->outcome))
            chosen = &failure;
        allUnreachable = allUnreachable && failure.unreachable;
    }
    unreachable = allUnreachable;
    const Failure last = *chosen;
    done(last.outcome, last.reason);
}

void LibraryFetch::done(Outcome outcome, const QString& reason)
{
    // Gone before anyone hears of the outcome: what follows (a whole
    // download run) may be killed, and must find no name left behind.
    if (!checkName.isEmpty())
        QFile::remove(checkName);
    checkName.clear();
    job.reset();
    running = false;
    result = outcome;
    why = reason;
    if (outcome != Outcome::Stored && outcome != Outcome::Current)
        logLine(QStringLiteral("library.db not used: ") + reason);
    emit finished(outcome, reason);
}
