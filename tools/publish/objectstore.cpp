#include "objectstore.h"

#include "replacefile.h"

#include "download/digest.h"
#include "library/gamepaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The size of the regular file at path; -1 for anything else or nothing.
qint64 fileSize(const QString& path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    return qint64(info.st_size);
}

// The SHA-256 of no bytes: the one object that may be empty.
const QLatin1String
    kEmptySha256("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

// Whether the object file at path has the size its content has. Objects
// are never rewritten, but one written before its bytes reached the disk
// can be empty or short after a power cut; such a file is no object and is
// written again. size -1: not known, any non-empty file will do.
bool sized(const QString& sha256, const QString& path, qint64 size)
{
    const qint64 found = fileSize(path);
    if (found < 0)
        return false;
    if (size >= 0)
        return found == size;
    return found > 0 || sha256 == kEmptySha256;
}

// Makes room for the object at path when a damaged one is in the way.
bool clear(const QString& path, QString* error)
{
    if (fileSize(path) < 0 || QFile::remove(path))
        return true;
    *error = QStringLiteral("%1: a damaged object cannot be removed").arg(path);
    return false;
}

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// A hard link from to at; a link already there (another file of the same
// content placed it first) is as good.
bool hardLink(const QString& from, const QString& at, int* code)
{
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(at).constData()) == 0 ||
        errno == EEXIST)
        return true;
    *code = errno;
    return false;
}

} // namespace

ObjectStore::ObjectStore(const QString& treeFolder, const QString& donorTree, bool verifyDigests)
    : tree(treeFolder), donor(donorTree), verify(verifyDigests)
{
}

bool ObjectStore::intact(const QString& sha256, const QString& path, qint64 size) const
{
    if (!sized(sha256, path, size))
        return false;
    return !verify ||
           FileDigest(path, Digest::Algorithm::Sha256).compare(sha256, Qt::CaseInsensitive) == 0;
}

QString ObjectStore::path(const QString& sha256) const
{
    return tree + QLatin1Char('/') + GamePaths::ObjectServerPath(sha256);
}

bool ObjectStore::has(const QString& sha256, qint64 size) const
{
    return intact(sha256, path(sha256), size);
}

bool ObjectStore::prepare(const QString& target, QString* error)
{
    const QString folder = QFileInfo(target).path();
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("%1: cannot create the folder").arg(folder);
        return false;
    }
    return true;
}

bool ObjectStore::placeFile(const QString& sha256, const QString& source, QString* error)
{
    const QString target = path(sha256);
    const qint64 size = fileSize(source);
    if (intact(sha256, target, size))
        return true;
    if (!clear(target, error) || !prepare(target, error))
        return false;
    int code = 0;
    if (hardLink(source, target, &code))
        return true;
    // Another file system below the tree, or one without hard links: a
    // copy under a temporary name, so a half copy never carries the name.
    const QString temporary = ReplaceFile::TemporaryName(target);
    QFile::remove(temporary);
    if (!QFile::copy(source, temporary) || !ReplaceFile::Replace(temporary, target, error)) {
        QFile::remove(temporary);
        *error = QStringLiteral("%1: cannot be linked or copied to %2: %3")
                     .arg(source, target, systemError(code));
        return false;
    }
    return true;
}

bool ObjectStore::placeBytes(const QString& sha256, QByteArrayView data, QString* error)
{
    const QString target = path(sha256);
    if (intact(sha256, target, data.size()))
        return true;
    QString adoptError;
    if (!donor.isEmpty() && adopt(sha256, donor, &adoptError, data.size()))
        return true;
    if (!adoptError.isEmpty()) {
        *error = adoptError;
        return false;
    }
    if (!clear(target, error) || !prepare(target, error))
        return false;
    const QString temporary = ReplaceFile::TemporaryName(target);
    QFile out(temporary);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(data.data(), data.size()) != data.size() || !out.flush()) {
        *error = QStringLiteral("%1: cannot be written: %2").arg(temporary, out.errorString());
        out.close();
        QFile::remove(temporary);
        return false;
    }
    out.close();
    if (!ReplaceFile::Replace(temporary, target, error)) {
        QFile::remove(temporary);
        return false;
    }
    ++writtenCount;
    return true;
}

bool ObjectStore::adopt(const QString& sha256, const QString& other, QString* error, qint64 size)
{
    const QString from = other + QLatin1Char('/') + GamePaths::ObjectServerPath(sha256);
    if (!intact(sha256, from, size))
        return false;
    // Linked where it can be, copied where it cannot, as any placed file.
    return placeFile(sha256, from, error);
}
