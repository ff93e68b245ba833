#pragma once

#include "library/libraryvalidators.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <memory>

// Judges a library that arrived, apart from how it was fetched: whether
// its signature verifies (with a key), whether it is a database with a
// real `games` table, whether its serial is not older than one accepted
// before, and if all holds, stores it as library.db with its records. It
// runs on the thread pool and touches nothing but what it is handed.
namespace LibraryJudge {

// A detached Ed25519 signature is 64 bytes; anything far larger is not one.
inline constexpr qint64 kMaxSignatureBytes = 4096;

// What the judging needs of the launcher's settings and files.
struct Rules
{
    bool keyConfigured = false; // a public_key line is set (even an unusable one)
    QByteArray publicKey;       // its raw 32 bytes; empty when unusable
    QString libraryPath;
    QString serialPath;    // the highest serial accepted
    QString keyRecordPath; // the key that accepted library.db
    QString validatorsPath;
};

// What one library transfer received: handed whole to the judging, so it
// never reaches into the fetch.
struct Candidate
{
    Rules rules;
    std::unique_ptr<QFile> body; // the received bytes, unnamed where the system allows
    QString bodyPath;            // a name that opens it (for SQLite and the store)
    int unnamedFd = -1;          // the unnamed body's descriptor, owned by body
    QString unnamedFolder;       // where the unnamed body lies
    QByteArray signature;
    bool signatureTooLarge = false;
    // Set for a library asked for by name (the object a successor file
    // names): the body must have this SHA-256, before anything else.
    QString expectedSha256;
    bool retried = false;               // this is the second look at the pair
    LibraryValidators validators;       // kept with the library when it is stored
    std::atomic<bool> abandoned{false}; // the fetch gave it up: nothing is stored
};

enum class Finding
{
    Stored,     // it replaced the copy on disk
    Unreadable, // no library
    Unverified, // signature missing or wrong, no serial, or a rollback
    NotSaved,   // good, but it could not be written (or the fetch gave it up)
};

struct Verdict
{
    bool retry = false; // fetch library and signature once more
    bool older = false; // Unverified: validly signed, but older than the one accepted
    Finding finding = Finding::NotSaved;
    QString reason;
    QString linked; // the name the unnamed body was given, if any: the caller removes it
};

Verdict Judge(const std::shared_ptr<Candidate>& candidate);

// The highest serial this launcher accepted, kept in the file at path;
// -1 when none was.
qint64 AcceptedSerial(const QString& path);

} // namespace LibraryJudge
