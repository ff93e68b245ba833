#include "outputsync.h"

#include "progress.h"
#include "replacefile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace OutputSync {

namespace {

bool copyContent(QFile& in, QFile& out, const OutputFile& file, Progress& progress, QString* error)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = in.read(buffer.data(), buffer.size());
        if (got < 0) {
            *error = QStringLiteral("%1: cannot be read: %2").arg(in.fileName(), in.errorString());
            return false;
        }
        if (got == 0)
            break;
        if (out.write(buffer.constData(), got) != got) {
            *error =
                QStringLiteral("%1: cannot be written: %2").arg(out.fileName(), out.errorString());
            return false;
        }
        hash.addData(QByteArrayView(buffer.constData(), got));
        progress.bytesCopied(file.path, got);
    }
    if (QString::fromLatin1(hash.result().toHex()) != file.source.md5) {
        *error = QStringLiteral("%1: changed while it was published; run kel_publish again")
                     .arg(file.source.sourcePath);
        return false;
    }
    if (!out.flush()) {
        *error = QStringLiteral("%1: cannot be written: %2").arg(out.fileName(), out.errorString());
        return false;
    }
    return true;
}

} // namespace

bool CopyFile(const QString& output, const OutputFile& file, Progress& progress, QString* error)
{
    const QString target = output + QLatin1Char('/') + file.path;
    if (!QDir().mkpath(QFileInfo(target).path())) {
        *error = QStringLiteral("%1: cannot create the folder").arg(QFileInfo(target).path());
        return false;
    }
    QFile in(file.source.sourcePath);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot be read: %2").arg(in.fileName(), in.errorString());
        return false;
    }
    const QString temporary = ReplaceFile::TemporaryName(target);
    QFile out(temporary);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("%1: cannot be written: %2").arg(temporary, out.errorString());
        return false;
    }
    bool ok = copyContent(in, out, file, progress, error);
    out.close();
    ok = ok && ReplaceFile::Replace(temporary, target, error);
    if (!ok) {
        QFile::remove(temporary);
        return false;
    }
    progress.fileDone(file.path);
    return true;
}

int RemoveFiles(const QString& output, const QStringList& paths, QStringList* errors)
{
    int removed = 0;
    QDir root(output);
    for (const QString& path : paths) {
        const QFileInfo info(root.filePath(path));
        if (!info.exists() && !info.isSymLink())
            continue;
        if (info.isDir() && !info.isSymLink())
            continue; // only files were published; a folder there is someone else's
        if (!QFile::remove(info.filePath())) {
            errors->append(QStringLiteral("%1: cannot be removed").arg(info.filePath()));
            continue;
        }
        ++removed;
        // Folders left empty go too, never output itself.
        QString folder = QFileInfo(path).path();
        while (folder != QLatin1String(".") && !folder.isEmpty() && root.rmdir(folder))
            folder = QFileInfo(folder).path();
    }
    return removed;
}

} // namespace OutputSync
