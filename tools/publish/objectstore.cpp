#include "objectstore.h"

#include "replacefile.h"

#include "library/gamepaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool isFile(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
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

ObjectStore::ObjectStore(const QString& treeFolder, const QString& donorTree)
    : tree(treeFolder), donor(donorTree)
{
}

QString ObjectStore::path(const QString& sha256) const
{
    return tree + QLatin1Char('/') + GamePaths::ObjectServerPath(sha256);
}

bool ObjectStore::has(const QString& sha256) const
{
    return isFile(path(sha256));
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
    if (isFile(target))
        return true;
    if (!prepare(target, error))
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
    if (isFile(target))
        return true;
    QString adoptError;
    if (!donor.isEmpty() && adopt(sha256, donor, &adoptError))
        return true;
    if (!adoptError.isEmpty()) {
        *error = adoptError;
        return false;
    }
    if (!prepare(target, error))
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

bool ObjectStore::adopt(const QString& sha256, const QString& other, QString* error)
{
    const QString from = other + QLatin1Char('/') + GamePaths::ObjectServerPath(sha256);
    if (!isFile(from))
        return false;
    // Linked where it can be, copied where it cannot, as any placed file.
    return placeFile(sha256, from, error);
}
