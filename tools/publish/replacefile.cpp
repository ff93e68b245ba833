#include "replacefile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

namespace ReplaceFile {

QString TemporaryName(const QString& path)
{
    const QFileInfo info(path);
    return info.path() + QStringLiteral("/.") + info.fileName() +
           QStringLiteral(".kel_publish-%1").arg(QCoreApplication::applicationPid());
}

bool Replace(const QString& temporary, const QString& path, QString* error)
{
    // QFile::rename refuses to replace an existing file; the standard
    // library's rename replaces it in one step.
    std::error_code code;
    std::filesystem::rename(QFile::encodeName(temporary).toStdString(),
                            QFile::encodeName(path).toStdString(), code);
    if (code) {
        *error = QStringLiteral("cannot replace %1: %2")
                     .arg(path, QString::fromLocal8Bit(code.message().c_str()));
        return false;
    }
    return true;
}

} // namespace ReplaceFile
