#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>

class QFile;
class QThread;

// Fetches library.db and decides whether it may replace the copy on disk.
//
// The body streams to a temporary file beside library.db (memory use does
// not grow with it) and is cut off at a size bound. It is stored only when
// the transfer succeeded, the file opens as an SQLite database with a real
// `games` table, and, with a public key, its detached signature
// library.db.sig verifies and its `meta.serial` is not lower than the
// highest serial accepted before (a rollback to an older, validly signed
// library). Otherwise the last good copy stays, and the reason is logged and
// reported in words.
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
    };
    Q_ENUM(Outcome)

    // 256 MiB: a library of 100,000 games with their icons is some tens of
    // MiB, so a real one stays far below; a body that never ends is stopped
    // long before it fills a disk.
    static constexpr qint64 DefaultMaxBytes = qint64(256) << 20;

    struct Setup
    {
        QString base;               // server base text, as configured
        int port = 80;              // port of every request
        bool keyConfigured = false; // a public key is set (even an unusable one)
        QByteArray publicKey;       // its raw 32 bytes; empty when unusable
        QString libraryPath = QStringLiteral("library.db");
        QString serialPath = QStringLiteral("library.serial"); // highest accepted serial
        qint64 maxBytes = DefaultMaxBytes;
    };

    explicit LibraryFetch(QObject* parent = nullptr);
    ~LibraryFetch() override; // aborts a transfer in flight; nothing is stored

    // Starts the transfer and returns at once; finished() follows exactly
    // once, from the event loop. The checks of what arrived and the store
    // run on a thread of their own. A fetch still running is given up
    // first: it reports nothing, and stores nothing it has not begun to.
    void start(const Setup& setup);

    Outcome outcome() const { return result; }
    // The server could not be reached at all (as opposed to answering
    // badly): the launcher is offline as far as the library goes.
    bool serverUnreachable() const { return unreachable; }
    QString reason() const { return why; }

    // The highest serial this launcher accepted, kept in the file at path;
    // -1 when none was.
    static qint64 AcceptedSerial(const QString& path);

signals:
    void finished(LibraryFetch::Outcome outcome, const QString& reason);

private:
    void startLibrary();
    void startSignature();
    void libraryReadyRead();
    void libraryFinished();
    void signatureFinished();
    // The checks of a whole body and the store, on a thread of their own.
    struct Verdict
    {
        bool retry = false; // fetch library and signature once more
        Outcome outcome = Outcome::NotSaved;
        QString reason;
        QString linked; // the name the unnamed body was given, if any
    };
    void check();
    Verdict judge();
    // Collects the finished check's thread.
    void endCheck();
    // Waits for a check in flight and forgets it; it stores nothing more.
    void abandonCheck();
    void done(Outcome outcome, const QString& reason);
    void dropReply();
    QString transferFailure(QNetworkReply* reply);

    QNetworkAccessManager manager;
    Setup setup;
    QNetworkReply* reply = nullptr;
    bool openBody();
    std::unique_ptr<QFile> body; // the received bytes, unnamed where the system allows
    QString bodyPath;            // a name that opens it (for SQLite and the store)
    int unnamedFd = -1;          // the unnamed body's descriptor, owned by body
    QString checkName;           // the name the unnamed body has while it is checked
    QString unnamedFolder;       // where the unnamed body lies
    QByteArray signature;
    QString sslProblem;
    qint64 received = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    bool retried = false;
    bool unreachable = false;
    Outcome result = Outcome::NotFetched;
    QString why;
    QThread* checker = nullptr;
    std::shared_ptr<Verdict> checking;
    std::atomic<bool> abandoned{false};
};

// The words for a failed transfer: "server unreachable", "not found on the
// server", ... rather than the toolkit's numbers.
QString NetworkFailureText(QNetworkReply::NetworkError error, int httpStatus);
