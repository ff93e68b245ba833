/*
 * Remembers file digests between runs so that unchanged files need not be read again. The
 * constructor loads the old record into previous. A lookup that matches the file's current stat
 * values is answered from there, and otherwise the file is read, either by digests() or by a
 * caller that reports through learned(). Entries worth keeping are gathered in seen, which save()
 * writes out, so it belongs after the lookups. Updates to seen and to the byte count are made
 * under one mutex.
 */
#include "digestrecord.h"

#include "filedigest.h"

#include "base/atomicfile.h"

#include <QDateTime>
#include <QFile>

#include <sys/stat.h>

namespace {

// The whole first line is compared, newline included. A change to the line format needs a new
// header, so that older records count as empty.
const QByteArray kHeader = "kel_publish digest record 1\n";
// A file changed this close to the scan may change again within the same
// tick of the file system's clock without its times showing it: it is
// read again next time rather than trusted.
constexpr qint64 kRacyNs = qint64(1000) * 1000 * 1000;

// For example, 2 s and 5 ns give 2000000005.
qint64 Nanoseconds(const timespec& time)
{
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

} // namespace

QString DigestRecord::PathIn(const QString& output)
{
    return output + QStringLiteral("/source-digests");
}

DigestRecord::DigestRecord(const QString& path, bool trust)
    : file(path), startedNs(QDateTime::currentMSecsSinceEpoch() * 1000000)
{
    QFile in(path);
    // previous stays empty then, so digests() reads each file and known() answers false.
    if (!trust || !in.open(QIODevice::ReadOnly) || in.readLine() != kHeader)
        return;
    // device inode size modified changed md5 sha256 percent-encoded-path
    while (!in.atEnd()) {
        // Spaces inside a path are percent-encoded by save(), so a well-formed line splits into
        // exactly eight fields.
        const QList<QByteArray> fields = in.readLine().trimmed().split(' ');
        if (fields.size() != 8)
            continue;
        Entry entry;
        bool ok[5] = {};
        entry.device = fields.at(0).toULongLong(&ok[0]);
        entry.inode = fields.at(1).toULongLong(&ok[1]);
        entry.size = fields.at(2).toLongLong(&ok[2]);
        entry.modified = fields.at(3).toLongLong(&ok[3]);
        entry.changed = fields.at(4).toLongLong(&ok[4]);
        entry.digests.md5 = QString::fromLatin1(fields.at(5));
        entry.digests.sha256 = QString::fromLatin1(fields.at(6));
        entry.digests.size = entry.size;
        // A damaged line is skipped on its own; the cost is one more reading of that file.
        if (!(ok[0] && ok[1] && ok[2] && ok[3] && ok[4]) || entry.digests.md5.size() != 32 ||
            entry.digests.sha256.size() != 64)
            continue;
        previous.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(fields.at(7))), entry);
    }
}

namespace {

void fill(const struct stat& info, DigestRecord::Stamp* entry)
{
    entry->device = info.st_dev;
    entry->inode = info.st_ino;
    entry->size = info.st_size;
    entry->modified = Nanoseconds(info.st_mtim);
    entry->changed = Nanoseconds(info.st_ctim);
}

} // namespace

// stat follows symbolic links, so the values are those of the target. On failure entry is left as
// it was.
bool DigestRecord::Stat(const QString& path, Stamp* entry)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    fill(info, entry);
    return true;
}

bool DigestRecord::Stat(int descriptor, Stamp* entry)
{
    struct stat info;
    if (::fstat(descriptor, &info) != 0)
        return false;
    fill(info, entry);
    return true;
}

bool DigestRecord::digests(const QString& canonicalPath, Digests* out, QString* error)
{
    Entry before;
    const bool known = Stat(canonicalPath, &before);
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto it = previous.constFind(canonicalPath);
        // The comparison is the one Stamp defines: identity, size and times, not the digests.
        if (known && it != previous.cend() && *it == before) {
            *out = it->digests;
            seen.insert(canonicalPath, *it);
            return true;
        }
    }
    // Read without holding the lock, so that several threads can hash files at once.
    if (!FileDigests(canonicalPath, &out->md5, &out->size, error, &out->sha256))
        return false;
    // With a start at 10 s and the margin of 1 s, a file last changed at 9.5 s is not recorded and
    // one changed at 8.5 s is. The later of both times counts, because a program can set the
    // modification time back but not the change time.
    Entry after;
    // Recorded only when the file was the same before and after it was
    // read, and not touched just before the scan.
    if (!known || !Stat(canonicalPath, &after) || !(after == before) || after.size != out->size ||
        qMax(after.modified, after.changed) > startedNs - kRacyNs) {
        std::lock_guard<std::mutex> guard(lock);
        read += out->size;
        return true;
    }
    after.digests = *out;
    std::lock_guard<std::mutex> guard(lock);
    read += out->size;
    seen.insert(canonicalPath, after);
    return true;
}

bool DigestRecord::known(const QString& canonicalPath, Digests* out)
{
    Entry now;
    if (!Stat(canonicalPath, &now))
        return false;
    std::lock_guard<std::mutex> guard(lock);
    const auto it = previous.constFind(canonicalPath);
    if (it == previous.cend() || !(*it == now))
        return false;
    *out = it->digests;
    // A match must be carried over too, since save() writes nothing but seen.
    seen.insert(canonicalPath, *it);
    return true;
}

void DigestRecord::learned(const QString& canonicalPath, const Stamp& before,
                           const Digests& digests)
{
    std::lock_guard<std::mutex> guard(lock);
    read += digests.size;
    // Not trusted next time when touched just before the scan.
    if (before.size != digests.size || qMax(before.modified, before.changed) > startedNs - kRacyNs)
        return;
    Entry entry;
    // Copies just the Stamp part of the entry; the digests follow separately.
    static_cast<Stamp&>(entry) = before;
    entry.digests = digests;
    seen.insert(canonicalPath, entry);
}

bool DigestRecord::save(QString* error) const
{
    QByteArray text = kHeader;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = seen.cbegin(); it != seen.cend(); ++it) {
            const Entry& e = it.value();
            // The field order must match what the constructor reads. Encoding turns "/a b" into
            // "/a%20b" and also covers line breaks, so a path stays one field on one line.
            text += QByteArray::number(e.device) + ' ' + QByteArray::number(e.inode) + ' ' +
                    QByteArray::number(e.size) + ' ' + QByteArray::number(e.modified) + ' ' +
                    QByteArray::number(e.changed) + ' ' + e.digests.md5.toLatin1() + ' ' +
                    e.digests.sha256.toLatin1() + ' ' + it.key().toUtf8().toPercentEncoding("/") +
                    '\n';
        }
    }
    const AtomicFile::Outcome written = AtomicFile::Write(file, text);
    if (!written)
        *error = QStringLiteral("%1: %2").arg(file, AtomicFile::Words(written));
    return written.ok();
}
