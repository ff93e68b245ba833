#include "library/libraryfetch.h"

#include "base/sqlitehandle.h"

#include "base/programlog.h"
#include "library/librarystore.h"
#include "library/requestrules.h"
#include "library/signature.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSslError>
#include <QTemporaryFile>
#include <QThread>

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

QString sizeText(qint64 bytes)
{
    return QStringLiteral("%1 MiB").arg(bytes >> 20);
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
    QSaveFile file(path);
    const QByteArray text = QByteArray::number(serial) + '\n';
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

} // namespace

namespace {

// Offline, for the library: the server cannot be reached, or the network
// failed in a way Qt does not name.
bool LibraryUnreachable(QNetworkReply::NetworkError error)
{
    return RequestRules::IsUnreachable(error) || error == QNetworkReply::UnknownNetworkError;
}

} // namespace

QString NetworkFailureText(QNetworkReply::NetworkError error, int httpStatus)
{
    if (LibraryUnreachable(error))
        return QStringLiteral("server unreachable");
    switch (error) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProxyConnectionClosedError:
        return QStringLiteral("the connection was closed before the whole file arrived");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("the server's certificate is not trusted");
    case QNetworkReply::ContentNotFoundError:
        return QStringLiteral("not found on the server");
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::AuthenticationRequiredError:
        return QStringLiteral("access refused by the server");
    case QNetworkReply::ProtocolUnknownError:
        return QStringLiteral("the server address names no http:// or https:// scheme");
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("the transfer was stopped");
    default:
        break;
    }
    if (httpStatus >= 400)
        return QStringLiteral("the server answered with error %1").arg(httpStatus);
    return QStringLiteral("the transfer failed");
}

LibraryFetch::LibraryFetch(QObject* parent) : QObject(parent) {}

LibraryFetch::~LibraryFetch()
{
    dropReply();
    abandonCheck();
    if (!checkName.isEmpty())
        QFile::remove(checkName);
}

void LibraryFetch::dropReply()
{
    if (!reply)
        return;
    // The abandoned transfer must not reach a fetch being destroyed.
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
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
    retried = false;
    unreachable = false;
    startLibrary();
}

bool LibraryFetch::openBody()
{
    body.reset();
    unnamedFd = -1;
    bodyPath.clear();
    // In the system's temporary folder first: the store copies the checked
    // bytes through QSaveFile anyway, and a launcher killed while checking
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
            bodyPath.clear();
            unnamedFd = fd;
            unnamedFolder = folder;
            body = std::move(file);
            return true;
        }
        ::close(fd);
    }
#endif
    for (const QString& folder : folders) {
        auto file = std::make_unique<QTemporaryFile>(QDir(folder).filePath(
            QStringLiteral(".") + target.fileName() + QStringLiteral(".part-XXXXXX")));
        if (file->open()) {
            bodyPath = file->fileName();
            body = std::move(file);
            return true;
        }
    }
    return false;
}

void LibraryFetch::startLibrary()
{
    received = 0;
    tooLarge = false;
    writeFailed = false;
    signature.clear();
    sslProblem.clear();
    if (!openBody()) {
        QMetaObject::invokeMethod(
            this,
            [this] { done(Outcome::NotSaved, QStringLiteral("no temporary file can be created")); },
            Qt::QueuedConnection);
        return;
    }
    reply = RequestRules::Get(
        manager,
        RequestRules::MakeUrl(setup.base, QFileInfo(setup.libraryPath).fileName(), setup.port));
    reply->setReadBufferSize(kReadBufferSize);
    connect(reply, &QNetworkReply::readyRead, this, &LibraryFetch::libraryReadyRead);
    connect(reply, &QNetworkReply::errorOccurred, this, [this](QNetworkReply::NetworkError code) {
        // The abort after an oversized body is ours, not the network's.
        if (!tooLarge)
            logLine(QStringLiteral("Network Error: %1").arg(int(code)));
    });
    connect(reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError>& errors) {
        // Never ignored: the transfer ends, and the first reason is kept for
        // the message.
        if (!errors.isEmpty() && sslProblem.isEmpty())
            sslProblem = errors.first().errorString();
    });
    connect(reply, &QNetworkReply::finished, this, &LibraryFetch::libraryFinished);
}

void LibraryFetch::libraryReadyRead()
{
    if (!reply || tooLarge)
        return;
    if (received == 0) {
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (announced > setup.maxBytes) {
            tooLarge = true;
            reply->abort();
            return;
        }
    }
    const QByteArray data = reply->readAll();
    received += data.size();
    if (received > setup.maxBytes) {
        tooLarge = true;
        reply->abort();
        return;
    }
    if (!writeFailed && body->write(data) != data.size())
        writeFailed = true;
}

QString LibraryFetch::transferFailure(QNetworkReply* failed)
{
    if (tooLarge)
        return QStringLiteral("the library is larger than %1").arg(sizeText(setup.maxBytes));
    const int status = failed->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (failed->error() == QNetworkReply::NoError && status >= 300 && status < 400)
        return QStringLiteral("the server redirected the request elsewhere");
    QString text = NetworkFailureText(failed->error(), status);
    unreachable = LibraryUnreachable(failed->error());
    if (!sslProblem.isEmpty())
        text += QStringLiteral(" (") + sslProblem + QStringLiteral(")");
    return text;
}

void LibraryFetch::libraryFinished()
{
    if (!reply)
        return;
    libraryReadyRead();
    QNetworkReply* finishedReply = reply;
    reply = nullptr;
    finishedReply->deleteLater();
    if (tooLarge || !RequestRules::Succeeded(finishedReply)) {
        done(Outcome::NotFetched, transferFailure(finishedReply));
        return;
    }
    if (writeFailed || !body->flush()) {
        // The disk is full or failing: the same line as any other save.
        logLine(QStringLiteral("Failed to save file ") + QFileInfo(setup.libraryPath).fileName());
        done(Outcome::NotSaved, QStringLiteral("it could not be saved"));
        return;
    }
    if (setup.keyConfigured)
        startSignature();
    else
        check();
}

void LibraryFetch::startSignature()
{
    reply = RequestRules::Get(
        manager, RequestRules::MakeUrl(
                     setup.base, QFileInfo(setup.libraryPath).fileName() + QStringLiteral(".sig"),
                     setup.port));
    reply->setReadBufferSize(kMaxSignatureBytes);
    connect(reply, &QNetworkReply::readyRead, this, [this] {
        signature += reply->readAll();
        if (signature.size() > kMaxSignatureBytes)
            reply->abort();
    });
    connect(reply, &QNetworkReply::errorOccurred, this, [](QNetworkReply::NetworkError code) {
        logLine(QStringLiteral("Network Error: %1").arg(int(code)));
    });
    connect(reply, &QNetworkReply::finished, this, &LibraryFetch::signatureFinished);
}

void LibraryFetch::signatureFinished()
{
    if (!reply)
        return;
    if (signature.size() <= kMaxSignatureBytes)
        signature += reply->readAll();
    QNetworkReply* finishedReply = reply;
    reply = nullptr;
    finishedReply->deleteLater();
    if (!RequestRules::Succeeded(finishedReply) || signature.size() > kMaxSignatureBytes)
        signature.clear(); // judged below as a missing signature
    check();
}

void LibraryFetch::check()
{
    // Hashing, opening and copying a library of 100,000 games takes tens
    // of milliseconds or more: the window must not wait for it. Until the
    // verdict is back nothing else touches the body or the settings.
    auto verdict = std::make_shared<Verdict>();
    QThread* thread = QThread::create([this, verdict] { *verdict = judge(); });
    thread->setObjectName(QStringLiteral("library check"));
    checker = thread;
    checking = verdict;
    connect(thread, &QThread::finished, this, [this, thread, verdict] {
        if (checker != thread)
            return; // abandoned meanwhile
        endCheck();
        checkName = verdict->linked;
        if (verdict->retry) {
            retried = true;
            startLibrary();
            return;
        }
        done(verdict->outcome, verdict->reason);
    });
    thread->start();
}

void LibraryFetch::endCheck()
{
    checker->wait();
    delete checker;
    checker = nullptr;
    checking.reset();
}

void LibraryFetch::abandonCheck()
{
    if (!checker)
        return;
    abandoned = true;
    checker->wait();
    abandoned = false;
    const QString linked = checking->linked;
    endCheck();
    if (!linked.isEmpty())
        QFile::remove(linked);
}

LibraryFetch::Verdict LibraryFetch::judge()
{
    Verdict verdict;
    auto finish = [&verdict](Outcome outcome, const QString& reason) {
        verdict.outcome = outcome;
        verdict.reason = reason;
        return verdict;
    };
    if (setup.keyConfigured) {
        // The signature is checked before anything reads the file: until
        // then it is just bytes from somewhere.
        bool valid = false;
        if (!signature.isEmpty() && body->size() > 0) {
            if (uchar* mapped = body->map(0, body->size())) {
                valid = Signature::Verify(
                    QByteArrayView(reinterpret_cast<const char*>(mapped), body->size()), signature,
                    setup.publicKey);
                body->unmap(mapped);
            }
        }
        if (!valid) {
            // A publish replaces the library and its signature one after
            // the other; a reader caught in between sees a mismatch once.
            if (!retried && !signature.isEmpty()) {
                verdict.retry = true;
                return verdict;
            }
            QString problem;
            if (setup.publicKey.isEmpty())
                problem = QStringLiteral("the public key in the settings is not usable");
            else if (signature.isEmpty())
                problem = QStringLiteral("its signature is missing");
            else
                problem = QStringLiteral("its signature does not match");
            return finish(Outcome::Unverified, problem);
        }
    }

    // SQLite needs a name: the checked bytes get one only now, for the
    // moment of the check and the store.
    QString path = bodyPath;
#if defined(O_TMPFILE)
    if (path.isEmpty() && unnamedFd >= 0) {
        RemoveStaleCheckNames(unnamedFolder);
        const QString linked = QDir(unnamedFolder)
                                   .filePath(QLatin1String(kCheckPrefix) +
                                             QString::number(QCoreApplication::applicationPid()));
        ::unlink(QFile::encodeName(linked).constData());
        const QByteArray proc = "/proc/self/fd/" + QByteArray::number(unnamedFd);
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
    if (abandoned)
        return finish(Outcome::NotSaved, QStringLiteral("the launcher is closing"));
    // The body stays open: an unnamed file is reachable only through it.
    if (!LibraryStore::StoreFile(path, setup.libraryPath))
        return finish(Outcome::NotSaved, QStringLiteral("it could not be saved"));
    if (setup.keyConfigured && !storeSerial(setup.serialPath, found.serial))
        logLine(QStringLiteral("Failed to save file ") + QFileInfo(setup.serialPath).fileName());
    return finish(Outcome::Stored, QString());
}

void LibraryFetch::done(Outcome outcome, const QString& reason)
{
    // Gone before anyone hears of the outcome: what follows (a whole
    // download run) may be killed, and must find no name left behind.
    if (!checkName.isEmpty())
        QFile::remove(checkName);
    checkName.clear();
    body.reset();
    result = outcome;
    why = reason;
    if (outcome != Outcome::Stored)
        logLine(QStringLiteral("library.db not used: ") + reason);
    emit finished(outcome, reason);
}
