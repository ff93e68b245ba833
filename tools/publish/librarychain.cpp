/*
 * Builds a chain of links between published libraries: a successor file is named by the digest of
 * one library and holds the Link to the one after it. Extend has carry bring the older links over
 * from base, then turns library.db and its signature into objects, and last writes the one new
 * link, so a link appears only once the objects it names are in place. A failing step returns
 * false with *error set and leaves in tree what was already placed.
 */
#include "librarychain.h"

#include "objectstore.h"
#include "outputsync.h"
#include "replacefile.h"

#include "download/digest.h"
#include "library/librarysuccessor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace LibraryChain {

namespace {

const QString kNext = QStringLiteral("next");

struct Known
{
    QString name; // the SHA-256 of the library it follows
    LibrarySuccessor::Link link;
};

// The successor files of tree, newest first.
QList<Known> successors(const QString& tree)
{
    QList<Known> found;
    const QDir folder(tree + QLatin1Char('/') + kNext);
    for (const QFileInfo& entry : folder.entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
        // The size is checked before readAll, so an oversized file is never loaded into memory.
        if (entry.isSymLink() || entry.size() > LibrarySuccessor::kMaxBytes)
            continue;
        QFile file(entry.filePath());
        Known known{entry.fileName(), {}};
        // The name must count as well as the content: a file that parses is still left out when
        // ServerPath does not map its name back to this very place.
        if (file.open(QIODevice::ReadOnly) &&
            LibrarySuccessor::Parse(file.readAll(), &known.link) &&
            LibrarySuccessor::ServerPath(known.name) == kNext + QLatin1Char('/') + known.name)
            found << known;
    }
    std::sort(found.begin(), found.end(),
              [](const Known& a, const Known& b) { return a.link.serial > b.link.serial; });
    return found;
}

// Carries the newest successors of base into tree with the objects they
// name. One whose library (or signature) is no longer there whole leads
// nowhere: it is dropped.
bool carry(const QString& base, const QString& tree, ObjectStore& store, QString* error)
{
    int carried = 0;
    for (const Known& known : successors(base)) {
        // Counts only links really carried, so a dropped one uses up no place. The limit is one
        // below kMaxSteps because Extend may add one more: were it 5, four are carried and the new
        // one makes five.
        if (carried == LibrarySuccessor::kMaxSteps - 1)
            break;
        // Tells apart the two ways adopt returns false: with no text the object is absent or not
        // intact in base and the link is skipped; with a text, placing it failed and the whole run
        // stops.
        QString adoptError;
        const bool adopted =
            store.adopt(known.link.library, base, &adoptError, known.link.librarySize) &&
            (known.link.signature.isEmpty() ||
             store.adopt(known.link.signature, base, &adoptError, known.link.signatureSize));
        if (!adoptError.isEmpty()) {
            *error = adoptError;
            return false;
        }
        if (!adopted)
            continue;
        if (!OutputSync::CarryOver(base, tree, kNext + QLatin1Char('/') + known.name, error))
            return false;
        ++carried;
    }
    return true;
}

// Places the file at path as the object of its content; its SHA-256 and
// size in *sha256 and *size.
bool placeAsObject(const QString& path, ObjectStore& store, QString* sha256, qint64* size,
                   QString* error)
{
    *size = QFileInfo(path).size();
    *sha256 = FileDigest(path, Digest::Algorithm::Sha256);
    if (sha256->isEmpty()) {
        *error = path + QStringLiteral(": cannot be read back");
        return false;
    }
    return store.placeFile(*sha256, path, error);
}

// Writes under a temporary name and then replaces, so path never holds half a link. Each failure
// removes the temporary file.
bool write(const QString& path, const QByteArray& content, QString* error)
{
    const QString temporary = ReplaceFile::TemporaryName(path);
    QFile out(temporary);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(content) != content.size() || !out.flush()) {
        *error = QStringLiteral("%1: cannot be written: %2").arg(temporary, out.errorString());
        out.close();
        QFile::remove(temporary);
        return false;
    }
    out.close();
    if (!ReplaceFile::Replace(temporary, path, error)) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}

} // namespace

bool Extend(const QString& base, const QString& tree, qint64 serial, ObjectStore& store,
            QString* error)
{
    if (!QDir().mkpath(tree + QLatin1Char('/') + kNext)) {
        *error = QStringLiteral("%1/%2: cannot create the folder").arg(tree, kNext);
        return false;
    }
    if (!base.isEmpty() && !carry(base, tree, store, error))
        return false;
    // Without a .sig file the signature stays empty, which carry later reads as an unsigned
    // library with nothing more to adopt.
    LibrarySuccessor::Link link;
    link.serial = serial;
    const QString library = tree + QStringLiteral("/library.db");
    if (!placeAsObject(library, store, &link.library, &link.librarySize, error))
        return false;
    const QString signature = library + QStringLiteral(".sig");
    if (QFileInfo::exists(signature) &&
        !placeAsObject(signature, store, &link.signature, &link.signatureSize, error))
        return false;
    const QString previous = base + QStringLiteral("/library.db");
    if (base.isEmpty() || !QFileInfo(previous).isFile())
        return true;
    const QString before = FileDigest(previous, Digest::Algorithm::Sha256);
    // An unchanged library would get a link leading to itself, so none is written.
    if (before.isEmpty() || before == link.library)
        return true;
    return write(tree + QLatin1Char('/') + LibrarySuccessor::ServerPath(before),
                 LibrarySuccessor::Write(link), error);
}

} // namespace LibraryChain
