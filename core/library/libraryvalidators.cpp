/*
 * Stores cache validators as "name value" lines under a header line and reads them back. Both
 * directions insist on a server: Read drops everything without one, and write then deletes the
 * file through Remove instead of saving.
 */
#include "library/libraryvalidators.h"

#include "base/atomicfile.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

namespace {

constexpr char kHeader[] = "kel-validators 1";
// Header values are short; a file far larger is not one of ours.
constexpr qint64 kMaxFileBytes = 64 * 1024;

// One value per line, "<name> <value>"; a value is a header field, which
// never holds a line break.
QByteArray valueLine(const char* name, const QByteArray& value)
{
    // An empty value gets no line at all, and Read then leaves that field empty.
    return value.isEmpty() ? QByteArray() : QByteArray(name) + ' ' + value + '\n';
}

bool clean(const QByteArray& value)
{
    // A line break inside a value would start a new line, which Read could take for another field.
    return !value.contains('\n') && !value.contains('\r');
}

} // namespace

LibraryValidators LibraryValidators::Read(const QString& path)
{
    LibraryValidators found;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return found;
    const QList<QByteArray> lines = file.read(kMaxFileBytes).split('\n');
    if (lines.isEmpty() || lines.first() != kHeader)
        return found;
    for (const QByteArray& line : lines) {
        const qsizetype blank = line.indexOf(' ');
        // Skips lines without a name, such as the empty piece after the last line break. The
        // header line gets through, but its first word matches no field.
        if (blank <= 0)
            continue;
        const QByteArray name = line.left(blank);
        // Only the first blank separates, so a value such as a Last-Modified date keeps its own
        // blanks.
        const QByteArray value = line.mid(blank + 1);
        if (name == "server")
            found.server = QString::fromUtf8(value);
        else if (name == "library-etag")
            found.libraryEtag = value;
        else if (name == "library-modified")
            found.libraryModified = value;
        else if (name == "signature-etag")
            found.signatureEtag = value;
        else if (name == "signature-modified")
            found.signatureModified = value;
    }
    if (found.server.isEmpty())
        return LibraryValidators();
    return found;
}

bool LibraryValidators::write(const QString& path) const
{
    // On this path true means that no file is left, not that one was written.
    if (!hasLibrary() || server.isEmpty() || !clean(server.toUtf8()) || !clean(libraryEtag) ||
        !clean(libraryModified) || !clean(signatureEtag) || !clean(signatureModified))
        return Remove(path);
    const QByteArray text = QByteArray(kHeader) + '\n' + valueLine("server", server.toUtf8()) +
                            valueLine("library-etag", libraryEtag) +
                            valueLine("library-modified", libraryModified) +
                            valueLine("signature-etag", signatureEtag) +
                            valueLine("signature-modified", signatureModified);
    return AtomicFile::Write(path, text).ok();
}

bool LibraryValidators::Remove(const QString& path)
{
    // A delete that fails because no file was there counts as success.
    return QFile::remove(path) || !QFileInfo::exists(path);
}
