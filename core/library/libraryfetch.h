#pragma once

#include "library/libraryjudge.h"
#include "library/librarysuccessor.h"
#include "library/libraryvalidators.h"
#include "library/mirrors.h"
#include "library/transferpace.h"

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

// Fetches library.db across the servers; LibraryJudge decides whether what
// arrived may replace the copy on disk.
//
// The servers are asked in order (the configured one, then the mirrors);
// the library comes from the first that answers with a valid one. A
// server is left for the next at once, without a second try, when it
// cannot be reached, sends nothing for a while, answers with an error, cuts
// the body short, or hands out a library that fails its checks or is older
// than the one kept (a mirror not yet synced). Each such server is named in
// the program log with the reason.
//
// The body streams to a temporary file (memory use does not grow with it)
// and is cut off at a size bound. It is stored only when the transfer
// succeeded, the file opens as an SQLite database with a real `games`
// table, and, with a public key, its detached signature library.db.sig
// verifies and its `meta.serial` is not lower than the highest serial
// accepted before (a rollback to an older, validly signed library).
// Otherwise the last good copy stays, and the reason is logged and
// reported in words.
//
// The validators of the stored copy are sent to the server that gave them;
// a 304 keeps the copy untouched and the fetch reports it current.
//
// Then, from the library held, the server is asked for its successor
// (LibrarySuccessor): a cache that keeps library.db for years hands out an
// old one, but never a wrong successor. Each successor named is fetched
// as objects and judged as library.db is (signature, serial), up to
// LibrarySuccessor::kMaxSteps of them; a 404 means the library held is the
// newest. A successor that cannot be had leaves the library held as it is.
class LibraryFetch : public QObject
{
    Q_OBJECT

public:
    enum class Outcome
    {
        Stored,     // a fresh library replaced the copy on disk
        NotFetched, // no whole answer came (server down, error status, too big)
        Unreadable, // an answer came but is no library
        Unverified, // signature missing or wrong, or a rollback
        NotSaved,   // a good library could not be written to disk
        Current,    // the server said the stored copy is the one it publishes
    };
    Q_ENUM(Outcome)

    // 256 MiB: a library of 100,000 games with their icons is some tens of
    // MiB, so a real one stays far below; a body that never ends is stopped
    // long before it fills a disk.
    static constexpr qint64 DefaultMaxBytes = qint64(256) << 20;
    // A server that sends nothing for this long, or less than the floor
    // rate over as long, is left for the next one.
    static constexpr int DefaultSilenceMs = TransferPace::kFailoverWindowMs;

    struct Setup
    {
        QList<Mirrors::Server> servers; // asked in this order
        bool keyConfigured = false;     // a public_key line is set (even an unusable one)
        QByteArray publicKey;           // its raw 32 bytes; empty when unusable
        QString libraryPath = QStringLiteral("library.db");
        QString serialPath = QStringLiteral("library.serial"); // highest accepted serial
        QString keyRecordPath = QStringLiteral("library.key"); // the key that accepted library.db
        QString validatorsPath = QStringLiteral("library.validators");
        qint64 maxBytes = DefaultMaxBytes;
        int silenceMs = DefaultSilenceMs;
        qint64 floorBytesPerSecond = TransferPace::kFloorBytesPerSecond;
    };

    explicit LibraryFetch(QObject* parent = nullptr);
    ~LibraryFetch() override; // aborts a transfer in flight; nothing is stored

    // Starts the transfer and returns at once; finished() follows exactly
    // once, from the event loop. The checks of what arrived and the store
    // run on the thread pool. A fetch still running is given up first: it
    // reports nothing, and stores nothing it has not begun to.
    void start(const Setup& setup);

    // From start() until finished() is emitted.
    bool isRunning() const { return running; }

    Outcome outcome() const { return result; }
    // No server could be reached at all, or none sent a byte in time (as
    // opposed to answering badly): the launcher is offline as far as the
    // library goes.
    bool serverUnreachable() const { return unreachable; }
    QString reason() const { return why; }

    // The highest serial this launcher accepted, kept in the file at path;
    // -1 when none was.
    static qint64 AcceptedSerial(const QString& path);

signals:
    void finished(LibraryFetch::Outcome outcome, const QString& reason);

private:
    struct Failure
    {
        Outcome outcome;
        QString reason;
        bool unreachable;
    };

    void tryServer();
    void startLibrary();
    void startSignature(bool conditional, const QString& path);
    // The library fetched is the one held: its successors are looked for.
    void settled(Outcome outcome, const QString& reason);
    void nextSuccessor();
    void askSuccessor(const QString& heldSha256);
    void successorFinished();
    void startSuccessorLibrary();
    void successorLibraryFinished();
    // problem: why the walk ended early; empty at a 404 (the newest held).
    void walkEnded(const QString& problem);
    void libraryReadyRead();
    void libraryFinished();
    void signatureFinished();
    void stalled(PaceWatch::Stall how);
    void watch(QNetworkReply* watched, bool logErrors = true);
    void check();
    // Forgets a check in flight, without waiting for it; it stores
    // nothing more.
    void abandonCheck();
    void serverFailed(Outcome outcome, const QString& reason, bool unreachableServer);
    void done(Outcome outcome, const QString& reason);
    void dropReply();
    QString transferFailure(QNetworkReply* reply, bool* unreachableServer);
    bool openBody();
    // Forgets what the last request brought and opens a new body; false
    // when no temporary file can be created.
    bool beginBody();
    // The request that just ended, now no longer the current one (deleted
    // later), its pace no longer watched; null when none is current.
    QNetworkReply* takeFinished();
    bool mayAskConditionally() const;
    const Mirrors::Server& server() const { return setup.servers.at(serverIndex); }

    QNetworkAccessManager manager;
    Setup setup;
    QNetworkReply* reply = nullptr;
    PaceWatch pace;
    PaceWatch::Stall stall = PaceWatch::Stall::Silence; // how, when silent
    std::shared_ptr<LibraryJudge::Candidate> job;       // the received body, for the judging
    QString checkName; // the name the unnamed body has while it is checked
    QFuture<LibraryJudge::Verdict> checking;
    std::shared_ptr<LibraryJudge::Candidate> checkingJob;
    LibraryValidators stored; // of the copy on disk
    LibraryValidators got;    // of what this server sends
    QString sslProblem;
    qsizetype serverIndex = 0;
    QList<Failure> failures;
    qint64 received = 0;
    bool tooLarge = false;
    bool silent = false;
    bool writeFailed = false;
    bool retried = false;
    bool unconditional = false; // ask this server for both files whole
    bool libraryUnchanged = false;
    bool signatureTooLarge = false;
    bool running = false;
    bool unreachable = false;
    // The walk through successors: what the fetch found before it, the
    // steps taken, the successor being fetched.
    bool walking = false;
    Outcome walkOutcome = Outcome::Current;
    QString walkReason;
    int walkSteps = 0;
    quint64 generation = 0; // start() makes work of an earlier start stale
    QByteArray successorText;
    LibrarySuccessor::Link successor;
    Outcome result = Outcome::NotFetched;
    QString why;
};
