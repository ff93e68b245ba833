#include "outputtrees.h"

#include "base/atomicfile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

const QString kCurrent = QStringLiteral("current");

// tree-<n>: complete; tree-<n>.new: being built; tree-<n>.old: being removed.
const QRegularExpression& treeName()
{
    static const QRegularExpression name(
        QStringLiteral("^tree-([1-9][0-9]{0,8})(\\.new|\\.old)?$"));
    return name;
}

const QRegularExpression& temporaryLinkName()
{
    static const QRegularExpression name(QStringLiteral("^\\.current\\.kel_publish-[0-9]+$"));
    return name;
}

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// The number of the tree the link names, 0 when it names none of ours.
int linkedTree(const QString& link)
{
    std::error_code error;
    const std::filesystem::path target =
        std::filesystem::read_symlink(QFile::encodeName(link).toStdString(), error);
    if (error)
        return 0;
    const QRegularExpressionMatch match =
        treeName().match(QFile::decodeName(QByteArray::fromStdString(target.string())));
    if (!match.hasMatch() || !match.captured(2).isEmpty())
        return 0;
    const QFileInfo tree(QFileInfo(link).path() + QLatin1Char('/') + match.captured(0));
    return tree.isDir() && !tree.isSymLink() ? match.captured(1).toInt() : 0;
}

QString treePath(const QString& output, int number, const QString& suffix = QString())
{
    return output + QStringLiteral("/tree-%1").arg(number) + suffix;
}

// Renames and makes the new name durable: a tree that is served, or a
// removal that was started, stays so after a power cut.
bool rename(const QString& from, const QString& to, QString* error)
{
    const AtomicFile::Outcome renamed = AtomicFile::Rename(from, to);
    if (renamed)
        return true;
    *error =
        QStringLiteral("%1: cannot be renamed to %2: %3").arg(from, to, AtomicFile::Words(renamed));
    return false;
}

} // namespace

OutputTrees::OutputTrees(const QString& outputFolder, Problems& problems) : output(outputFolder)
{
    const QFileInfo info(output);
    if (!info.exists())
        return;
    if (!info.isDir()) {
        problems.append({output, QStringLiteral("is not a folder")});
        return;
    }
    bool foreign = false;
    for (const QString& name : entries(output)) {
        const QRegularExpressionMatch match = treeName().match(name);
        if (match.hasMatch())
            highestNumber = qMax(highestNumber, match.captured(1).toInt());
        else if (name != kCurrent && !temporaryLinkName().match(name).hasMatch())
            foreign = true;
    }

    const QString link = output + QLatin1Char('/') + kCurrent;
    if (QFileInfo(link).isSymLink()) {
        servedNumber = linkedTree(link);
        if (servedNumber == 0) {
            problems.append({link, QStringLiteral("is not a link to a tree kel_publish wrote")});
            return;
        }
        served = treePath(output, servedNumber);
    } else if (QFileInfo::exists(link)) {
        problems.append({link, QStringLiteral("is in the way of the link to the served tree")});
    } else if (QFileInfo(output + QStringLiteral("/library.db")).isFile()) {
        // Published in place by an earlier version: its files are the base
        // of the first tree and stay where they are.
        flat = true;
        served = output;
    } else if (foreign) {
        problems.append({output, QStringLiteral("is not empty and holds no library.db published by "
                                                "kel_publish; publish into an empty folder or one "
                                                "kel_publish wrote before")});
    }
}

bool OutputTrees::removeTree(const QString& name, QString* error)
{
    // Renamed first, so a removal cut short is recognised as one and
    // finished by the next publish.
    QString path = output + QLatin1Char('/') + name;
    if (!name.endsWith(QLatin1String(".old"))) {
        const QString doomed = path + QStringLiteral(".old");
        if (!rename(path, doomed, error))
            return false;
        path = doomed;
    }
    if (!QDir(path).removeRecursively()) {
        *error = QStringLiteral("%1: cannot be removed").arg(path);
        return false;
    }
    return true;
}

bool OutputTrees::discardLeftovers(QString* error)
{
    for (const QString& name : entries(output)) {
        const QString path = output + QLatin1Char('/') + name;
        if (temporaryLinkName().match(name).hasMatch()) {
            if (!QFile::remove(path)) {
                *error = QStringLiteral("%1: cannot be removed").arg(path);
                return false;
            }
            continue;
        }
        const QRegularExpressionMatch match = treeName().match(name);
        if (!match.hasMatch())
            continue;
        // A complete tree newer than the served one was never served.
        const bool unfinished = !match.captured(2).isEmpty();
        if ((unfinished || match.captured(1).toInt() > servedNumber) && !removeTree(name, error))
            return false;
    }
    return true;
}

QString OutputTrees::startTree(QString* error)
{
    const QString tree = treePath(output, highestNumber + 1, QStringLiteral(".new"));
    if (!QDir().mkpath(tree)) {
        *error = QStringLiteral("%1: cannot create the folder").arg(tree);
        return QString();
    }
    return tree;
}

bool OutputTrees::switchTo(const QString& tree, QString* error)
{
    const int number = highestNumber + 1;
    const QString complete = treePath(output, number);
    // Everything the tree names reaches the disk before the tree may be
    // served: files copied, linked from the served tree or written as
    // objects, and the folders' entries. Otherwise a power cut after the
    // switch could leave empty files under names that promise content.
    const AtomicFile::Outcome synced = AtomicFile::SyncTree(tree);
    if (!synced) {
        *error = QStringLiteral("%1: %2").arg(tree, AtomicFile::Words(synced));
        return false;
    }
    if (!rename(tree, complete, error))
        return false;
    // The served tree is stamped as retired now, before the switch: if the
    // switch never happens it is stamped again next time, and a retired
    // tree is never older than its stamp.
    if (servedNumber > 0)
        ::utimensat(AT_FDCWD, QFile::encodeName(served).constData(), nullptr, 0);

    const QString link =
        output + QStringLiteral("/.current.kel_publish-%1").arg(QCoreApplication::applicationPid());
    QFile::remove(link);
    const QByteArray target = QStringLiteral("tree-%1").arg(number).toUtf8();
    if (::symlink(target.constData(), QFile::encodeName(link).constData()) != 0) {
        *error = QStringLiteral("%1: cannot be created: %2")
                     .arg(link, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!rename(link, output + QLatin1Char('/') + kCurrent, error)) {
        QFile::remove(link);
        return false;
    }
    highestNumber = servedNumber = number;
    served = complete;
    flat = false;
    return true;
}

QStringList OutputTrees::retiredTrees() const
{
    QStringList retired;
    for (const QString& name : entries(output)) {
        const QRegularExpressionMatch match = treeName().match(name);
        if (match.hasMatch() && match.captured(2).isEmpty() &&
            match.captured(1).toInt() < servedNumber)
            retired << name;
    }
    return retired;
}

namespace {

bool pastGrace(const QString& tree)
{
    const QDateTime before =
        QDateTime::currentDateTimeUtc().addSecs(-OutputTrees::kRetiredTreeGrace);
    return QFileInfo(tree).lastModified().toUTC() < before;
}

} // namespace

QStringList OutputTrees::keptTrees() const
{
    QStringList kept;
    if (!served.isEmpty())
        kept << served;
    for (const QString& name : retiredTrees()) {
        const QString tree = output + QLatin1Char('/') + name;
        if (!pastGrace(tree))
            kept << tree;
    }
    return kept;
}

bool OutputTrees::pruneRetired(QString* error)
{
    for (const QString& name : retiredTrees()) {
        if (pastGrace(output + QLatin1Char('/') + name) && !removeTree(name, error))
            return false;
    }
    return true;
}
