#pragma once

#include <QByteArray>
#include <QString>

// The way from one published library to the next that does not depend on
// any cache letting library.db through. Each publish writes
// next/<SHA-256 of the library it replaces>, a small file that never
// changes once written, naming the new library and its signature as
// objects (named by the SHA-256 of their bytes). A cache that keeps every
// answer for years (as the LAN caches for game stores do) can then only
// serve correct answers: a launcher holding an old library asks for its
// successor by that library's digest, and a 404 (which no cache keeps)
// means it holds the newest. The format is text:
//
//   kel-next 1
//   serial <the new library's serial, decimal>
//   library <sha256, 64 lower-case hex digits> <size in bytes>
//   signature <sha256> <size>        (only when the library is signed)
namespace LibrarySuccessor {

// Nothing of this kind is larger; a longer answer is not one.
inline constexpr qint64 kMaxBytes = 4096;

// At most this many steps are walked at one start; the publisher keeps
// as many of them.
inline constexpr int kMaxSteps = 32;

struct Link
{
    qint64 serial = 0;
    QString library; // SHA-256 of the next library.db
    qint64 librarySize = 0;
    QString signature; // SHA-256 of its library.db.sig; empty when unsigned
    qint64 signatureSize = 0;
};

// "next/<sha256>": where the successor of the library with that SHA-256
// is published, below the root of the tree.
QString ServerPath(const QString& librarySha256);

QByteArray Write(const Link& link);

// False when text is not such a file (unknown header, a malformed or
// missing line, more than kMaxBytes).
bool Parse(const QByteArray& text, Link* link);

} // namespace LibrarySuccessor
