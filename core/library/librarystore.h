#pragma once

#include <QString>

// Keeping library.db on disk. The file is replaced only by a library that
// arrived whole and passed its checks: after anything else the copy from
// the last good transfer stays, so installed games stay listed and
// launchable while the server is down.
namespace LibraryStore {

// Name of the library file in the working directory.
inline const char* const LibraryFile = "library.db";

// Replaces path with the content of the file `from`, atomically (a crash
// while writing leaves the old file whole) wherever the folder takes a new
// file. Only when it does not, and path itself is writable, path is
// rewritten in place. Returns true when path now holds the content; logs
// "Failed to save file " and the file name otherwise.
bool StoreFile(const QString& from, const QString& path = QString::fromLatin1(LibraryFile));

// Which public key accepted the stored library. A launcher that ran without
// a key may have stored anything the server handed out; once a key is
// configured, that copy must not count as verified. The record beside
// library.db names the key (the hex SHA-256 of its raw bytes) that
// accepted the copy; without a record no key did.
inline const char* const KeyRecordFile = "library.key";

// The text the record holds for publicKey.
QByteArray KeyId(const QByteArray& publicKey);

// True when the record at recordPath names publicKey (an empty key, one
// that could not be read from the settings, is never recorded).
bool AcceptedUnder(const QString& recordPath, const QByteArray& publicKey);

// Records publicKey as the one that accepted the stored library,
// atomically. False when it could not be written.
bool RecordKey(const QString& recordPath, const QByteArray& publicKey);

// Removes the record, before a library no key accepted is stored. False
// when a record is still there.
bool ForgetKey(const QString& recordPath);

// Whether the library at libraryPath may be listed and used: without a key
// in the settings whenever it exists; with one (even an unusable one) only
// when the record says that key accepted it.
bool Usable(const QString& libraryPath, const QString& recordPath, bool keyConfigured,
            const QByteArray& publicKey);

} // namespace LibraryStore
