#include "library/libraryfetch.h"

#include "base/async.h"
#include "base/bytesize.h"
#include "base/programlog.h"
#include "download/digest.h"
#include "library/gamepaths.h"
#include "library/librarystore.h"
#include "library/requestrules.h"

#include <QDir>
#include <QFileInfo>
#include <QSslError>
#include <QTemporaryFile>

#include <fcntl.h>
#include <unistd.h>

namespace {

// What the network layer buffers for the transfer; the rest waits in the
// socket until it is on disk.
constexpr qint64 kReadBufferSize = 1 << 20;
constexpr qint64 kMaxSignatureBytes = LibraryJudge::kMaxSignatureBytes;

void logLine(const QString& line)
{
    WriteLog(line.toLocal8Bit().toStdString());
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

LibraryFetch::Outcome OutcomeOf(LibraryJudge::Finding finding)
{
    switch (finding) {
    case LibraryJudge::Finding::Stored:
        return LibraryFetch::Outcome::Stored;
    case LibraryJudge::Finding::Unreadable:
        return LibraryFetch::Outcome::Unreadable;
    case LibraryJudge::Finding::Unverified:
        return LibraryFetch::Outcome::Unverified;
    case LibraryJudge::Finding::NotSaved:
        break;
    }
    return LibraryFetch::Outcome::NotSaved;
}

} // namespace

LibraryFetch::LibraryFetch(QObject* parent) : QObject(parent)
{
    connect(&pace, &PaceWatch::stalled, this, &LibraryFetch::stalled);
}

LibraryFetch::~LibraryFetch()
{
    dropReply();
    // A fetch being destroyed (the window closing) waits for a check in
    // flight: it stores nothing from here on, and its name is removed.
    if (checkingJob) {
        checkingJob->abandoned = true;
        checking.waitForFinished();
        if (!checking.result().linked.isEmpty())
            QFile::remove(checking.result().linked);
    }
    if (!checkName.isEmpty())
        QFile::remove(checkName);
}

qint64 LibraryFetch::AcceptedSerial(const QString& path)
{
    return LibraryJudge::AcceptedSerial(path);
}

void LibraryFetch::dropReply()
{
    pace.stop();
    // The abandoned transfer must not reach a fetch being destroyed.
    RequestRules::Abandon(reply, this);
    reply = nullptr;
}

void LibraryFetch::start(const Setup& newSetup)
{
    // A fetch still running is given up: its outcome would no longer be
    // news.
    dropReply();
    abandonCheck();
    setup = newSetup;
    ++generation;
    walking = false;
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
    job = std::make_shared<LibraryJudge::Candidate>();
    job->rules.keyConfigured = setup.keyConfigured;
    job->rules.publicKey = setup.publicKey;
    job->rules.libraryPath = setup.libraryPath;
    job->rules.serialPath = setup.serialPath;
    job->rules.keyRecordPath = setup.keyRecordPath;
    job->rules.validatorsPath = setup.validatorsPath;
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

void LibraryFetch::watch(QNetworkReply* watched, bool logErrors)
{
    // The bytes that arrive put a stall off; they are told where they are
    // read.
    if (logErrors)
        connect(watched, &QNetworkReply::errorOccurred, this,
                [this](QNetworkReply::NetworkError code) {
                    // The aborts after an oversized body or a silence are
                    // ours, not the network's.
                    if (!tooLarge && !silent)
                        logLine(QStringLiteral("Network Error: %1").arg(int(code)));
                });
    connect(watched, &QNetworkReply::sslErrors, this, [this](const QList<QSslError>& errors) {
        // Never ignored: the transfer ends, and the first reason is kept for
        // the message.
        if (!errors.isEmpty() && sslProblem.isEmpty())
            sslProblem = errors.first().errorString();
    });
    TransferPace rule;
    rule.windowMs = setup.silenceMs;
    rule.floorBytesPerSecond = setup.floorBytesPerSecond;
    pace.stop();
    pace.watch(rule);
}

bool LibraryFetch::beginBody()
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
    return openBody();
}

QNetworkReply* LibraryFetch::takeFinished()
{
    if (!reply)
        return nullptr;
    pace.stop();
    QNetworkReply* finishedReply = reply;
    reply = nullptr;
    finishedReply->deleteLater();
    return finishedReply;
}

void LibraryFetch::startLibrary()
{
    if (!beginBody()) {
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
    pace.arrived(data.size());
    received += data.size();
    if (received > setup.maxBytes) {
        tooLarge = true;
        reply->abort();
        return;
    }
    if (!writeFailed && job->body->write(data) != data.size())
        writeFailed = true;
}

void LibraryFetch::stalled(PaceWatch::Stall how)
{
    if (!reply)
        return;
    silent = true;
    stall = how;
    reply->abort();
}

QString LibraryFetch::transferFailure(QNetworkReply* failed, bool* unreachableServer)
{
    *unreachableServer = false;
    if (tooLarge)
        return QStringLiteral("the library is larger than %1")
            .arg(ByteSize::WholeMiB(quint64(setup.maxBytes)));
    if (silent) {
        // A server too slow to be of use counts as out of reach: the
        // launcher is offline as far as it goes.
        *unreachableServer = true;
        if (stall == PaceWatch::Stall::BelowFloor)
            return pace.rule().belowFloorText();
        return QStringLiteral("the server sent nothing for %1 s").arg(pace.rule().windowText());
    }
    const int status = failed->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (failed->error() == QNetworkReply::NoError && status >= 300 && status < 400)
        return QStringLiteral("the server redirected the request elsewhere");
    QString text = RequestRules::FailureText(failed->error(), status);
    *unreachableServer = RequestRules::IsUnreachable(failed->error());
    if (!sslProblem.isEmpty())
        text += QStringLiteral(" (") + sslProblem + QStringLiteral(")");
    return text;
}

void LibraryFetch::libraryFinished()
{
    if (!reply)
        return;
    libraryReadyRead(); // what came with the end
    QNetworkReply* finishedReply = takeFinished();
    const int status = finishedReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!tooLarge && !silent && finishedReply->error() == QNetworkReply::NoError && status == 304 &&
        mayAskConditionally()) {
        // The copy on disk is the one the server publishes; with a key its
        // signature is asked the same way.
        libraryUnchanged = true;
        job.reset();
        if (setup.keyConfigured)
            startSignature(true, QFileInfo(setup.libraryPath).fileName() + QStringLiteral(".sig"));
        else
            settled(Outcome::Current, QStringLiteral("the stored library is current"));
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
        startSignature(false, QFileInfo(setup.libraryPath).fileName() + QStringLiteral(".sig"));
    else
        check();
}

void LibraryFetch::startSignature(bool conditional, const QString& path)
{
    QNetworkRequest request =
        RequestRules::MakeRequest(RequestRules::MakeUrl(server().base, path, server().port));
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
        const QByteArray data = reply->readAll();
        pace.arrived(data.size());
        job->signature += data;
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
    QNetworkReply* finishedReply = takeFinished();
    if (!finishedReply)
        return;
    const int status = finishedReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (libraryUnchanged) {
        if (finishedReply->error() == QNetworkReply::NoError && status == 304) {
            settled(Outcome::Current, QStringLiteral("the stored library is current"));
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
    // A successor is judged once: its bytes are named by their digest, so
    // no publish can be caught half done.
    job->retried = retried || walking;
    job->validators = got;
    checkingJob = std::move(job);
    const std::shared_ptr<LibraryJudge::Candidate> mine = checkingJob;
    checking = Async::Run(
        this, [mine] { return LibraryJudge::Judge(mine); },
        [this, mine](const LibraryJudge::Verdict& verdict) {
            if (checkingJob != mine) {
                // Given up meanwhile: it stored nothing, and its name goes.
                if (!verdict.linked.isEmpty())
                    QFile::remove(verdict.linked);
                return;
            }
            checkingJob.reset();
            checking = QFuture<LibraryJudge::Verdict>();
            // The name an earlier check (a successor before this one) left.
            if (!checkName.isEmpty() && checkName != verdict.linked)
                QFile::remove(checkName);
            checkName = verdict.linked;
            const Outcome outcome = OutcomeOf(verdict.finding);
            if (walking) {
                if (outcome != Outcome::Stored) {
                    walkEnded(verdict.reason);
                    return;
                }
                walkOutcome = Outcome::Stored;
                walkReason.clear();
                ++walkSteps;
                nextSuccessor();
                return;
            }
            if (verdict.retry) {
                retried = true;
                startLibrary();
                return;
            }
            if (outcome == Outcome::Stored) {
                settled(outcome, verdict.reason);
            } else if (verdict.older &&
                       LibraryStore::Usable(setup.libraryPath, setup.keyRecordPath,
                                            setup.keyConfigured, setup.publicKey)) {
                // A cache that keeps library.db for years hands out an old
                // one: the library held may still have a successor here.
                // Without one the server counts as lagging, as before.
                settled(outcome, verdict.reason);
            } else if (outcome == Outcome::NotSaved)
                done(outcome, verdict.reason);
            else
                serverFailed(outcome, verdict.reason, false);
        });
}

void LibraryFetch::settled(Outcome outcome, const QString& reason)
{
    walking = true;
    walkOutcome = outcome;
    walkReason = reason;
    walkSteps = 0;
    nextSuccessor();
}

void LibraryFetch::nextSuccessor()
{
    if (walkSteps >= LibrarySuccessor::kMaxSteps) {
        walkEnded(
            QStringLiteral("more than %1 successors in a row").arg(LibrarySuccessor::kMaxSteps));
        return;
    }
    // The library held is hashed off the window's thread: it may be tens
    // of MiB.
    const QString path = setup.libraryPath;
    const quint64 mine = generation;
    Async::Run(
        this, [path] { return FileDigest(path, Digest::Algorithm::Sha256); },
        [this, mine](const QString& sha256) {
            if (mine != generation || !walking)
                return;
            if (sha256.isEmpty()) {
                walkEnded(QStringLiteral("the library held cannot be read"));
                return;
            }
            askSuccessor(sha256);
        });
}

void LibraryFetch::askSuccessor(const QString& heldSha256)
{
    successorText.clear();
    silent = false;
    reply = manager.get(RequestRules::MakeRequest(RequestRules::MakeUrl(
        server().base, LibrarySuccessor::ServerPath(heldSha256), server().port)));
    reply->setReadBufferSize(LibrarySuccessor::kMaxBytes + 1);
    connect(reply, &QNetworkReply::readyRead, this, [this] {
        const QByteArray data = reply->read(LibrarySuccessor::kMaxBytes + 1 - successorText.size());
        pace.arrived(data.size());
        successorText += data;
        if (successorText.size() > LibrarySuccessor::kMaxBytes)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, &LibraryFetch::successorFinished);
    // Its 404 is the common answer (the library held is the newest), not
    // a network error.
    watch(reply, false);
}

void LibraryFetch::successorFinished()
{
    QNetworkReply* finishedReply = takeFinished();
    if (!finishedReply)
        return;
    const int status = finishedReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 404 || status == 410) {
        walkEnded(QString()); // the library held is the newest
        return;
    }
    if (successorText.size() <= LibrarySuccessor::kMaxBytes)
        successorText +=
            finishedReply->read(LibrarySuccessor::kMaxBytes + 1 - successorText.size());
    if (!RequestRules::Succeeded(finishedReply)) {
        bool offline = false;
        walkEnded(transferFailure(finishedReply, &offline));
        return;
    }
    if (!LibrarySuccessor::Parse(successorText, &successor)) {
        walkEnded(QStringLiteral("the successor file is not one"));
        return;
    }
    startSuccessorLibrary();
}

void LibraryFetch::startSuccessorLibrary()
{
    // Objects carry no validators worth keeping for library.db.
    if (!beginBody()) {
        walkEnded(QStringLiteral("no temporary file can be created"));
        return;
    }
    job->expectedSha256 = successor.library;
    reply = manager.get(RequestRules::MakeRequest(RequestRules::MakeUrl(
        server().base, GamePaths::ObjectServerPath(successor.library), server().port)));
    reply->setReadBufferSize(kReadBufferSize);
    connect(reply, &QNetworkReply::metaDataChanged, this, &LibraryFetch::libraryReadyRead);
    connect(reply, &QNetworkReply::readyRead, this, &LibraryFetch::libraryReadyRead);
    connect(reply, &QNetworkReply::finished, this, &LibraryFetch::successorLibraryFinished);
    watch(reply);
}

void LibraryFetch::successorLibraryFinished()
{
    if (!reply)
        return;
    libraryReadyRead(); // what came with the end
    QNetworkReply* finishedReply = takeFinished();
    if (tooLarge || !RequestRules::Succeeded(finishedReply)) {
        bool offline = false;
        walkEnded(transferFailure(finishedReply, &offline));
        return;
    }
    if (writeFailed || !job->body->flush()) {
        walkEnded(QStringLiteral("it could not be saved"));
        return;
    }
    if (setup.keyConfigured && !successor.signature.isEmpty())
        startSignature(false, GamePaths::ObjectServerPath(successor.signature));
    else
        check(); // without a key; with one, judged as missing its signature
}

void LibraryFetch::walkEnded(const QString& problem)
{
    walking = false;
    if (!problem.isEmpty())
        logLine(QStringLiteral("successor of library.db not used: ") + problem);
    if (walkOutcome == Outcome::Unverified)
        serverFailed(walkOutcome, walkReason, false); // older, and nothing newer found
    else
        done(walkOutcome, walkReason);
}

void LibraryFetch::abandonCheck()
{
    // Never waited for: the window's thread goes on at once. The check sees
    // the mark before it stores, and its verdict, when it comes, only
    // removes the name it made.
    if (!checkingJob)
        return;
    checkingJob->abandoned = true;
    checkingJob.reset();
    checking = QFuture<LibraryJudge::Verdict>();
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
