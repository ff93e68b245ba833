/*
 * Turns a Link into the short text that names the next library, and reads it back. Write puts out
 * the fields as they are; Parse accepts only the exact order of lines and leaves object lines to
 * parseObject.
 */
#include "library/librarysuccessor.h"

#include <QList>

namespace LibrarySuccessor {

namespace {

constexpr char kHeader[] = "kel-next 1";

bool isSha256(QByteArrayView text)
{
    if (text.size() != 64)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// "<name> <sha256> <size>"
bool parseObject(const QByteArray& line, const QByteArray& name, QString* sha256, qint64* size)
{
    const QList<QByteArray> words = line.split(' ');
    if (words.size() != 3 || words.at(0) != name || !isSha256(words.at(1)))
        return false;
    bool ok = false;
    *size = words.at(2).toLongLong(&ok);
    *sha256 = QString::fromLatin1(words.at(1));
    // The size must print back as the very same text, so "7" passes while "007" and "+7" fail,
    // though both convert to 7.
    return ok && *size >= 0 && words.at(2) == QByteArray::number(*size);
}

} // namespace

QString ServerPath(const QString& librarySha256)
{
    // Lower-cased so that a digest held in capitals leads to the same path.
    return QStringLiteral("next/") + librarySha256.toLower();
}

QByteArray Write(const Link& link)
{
    QByteArray text = QByteArray(kHeader) + '\n';
    text += "serial " + QByteArray::number(link.serial) + '\n';
    text +=
        "library " + link.library.toLatin1() + ' ' + QByteArray::number(link.librarySize) + '\n';
    if (!link.signature.isEmpty())
        text += "signature " + link.signature.toLatin1() + ' ' +
                QByteArray::number(link.signatureSize) + '\n';
    return text;
}

bool Parse(const QByteArray& text, Link* link)
{
    if (text.size() > kMaxBytes || !text.endsWith('\n'))
        return false;
    // Dropping the final line break first keeps split from adding an empty last element. A second
    // break at the end still leaves an empty line, which fails the count or parseObject.
    const QList<QByteArray> lines = text.chopped(1).split('\n');
    if (lines.size() < 3 || lines.size() > 4 || lines.at(0) != kHeader)
        return false;
    Link read;
    bool ok = lines.at(1).startsWith("serial ");
    read.serial = ok ? lines.at(1).mid(7).toLongLong(&ok) : 0;
    if (!ok || read.serial <= 0 ||
        !parseObject(lines.at(2), "library", &read.library, &read.librarySize))
        return false;
    if (lines.size() == 4 &&
        !parseObject(lines.at(3), "signature", &read.signature, &read.signatureSize))
        return false;
    // Copied only after every check, so a refused text leaves the caller's Link untouched.
    if (link)
        *link = read;
    return true;
}

} // namespace LibrarySuccessor
