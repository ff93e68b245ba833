/*
 * Writes and reads the text of push records and works out from them what a target holds and which
 * paths can go. ListText() and NewName() produce what Parse() takes apart. Retired() picks the old
 * records, and Unnamed() then finds the paths that only those still name. Nothing here touches
 * files or the network.
 */
#include "pushrecords.h"

#include <algorithm>

namespace PushRecords {

namespace {
const char kFormat[] = "yyyyMMdd'T'HHmmss.zzz'Z'";
const QByteArray kHeader = "kel-push 1";
} // namespace

// Fixed width and in UTC, such as 20240305T140709.250Z, so stamps sort by time as plain text.
QString Stamp(const QDateTime& time)
{
    return time.toUTC().toString(QLatin1String(kFormat));
}

QDateTime ParseStamp(const QString& text)
{
    QDateTime time = QDateTime::fromString(text, QLatin1String(kFormat));
    // The Z is matched as a plain letter, so the parsed time is not yet marked as UTC.
    time.setTimeSpec(Qt::UTC);
    return time;
}

QString NewName(const QDateTime& started, const QString& librarySha256)
{
    return Stamp(started) + QLatin1Char('-') + librarySha256.left(16);
}

QByteArray ListText(const QHash<QString, Entry>& files)
{
    QStringList paths = files.keys();
    // Hash order varies; sorting gives the same files the same bytes.
    std::sort(paths.begin(), paths.end());
    QByteArray text = kHeader + '\n';
    for (const QString& path : paths) {
        const Entry& entry = files.value(path);
        text += entry.sha256.toLatin1() + ' ' + QByteArray::number(entry.size) + ' ' +
                path.toUtf8() + '\n';
    }
    return text;
}

bool Parse(const QString& name, const QByteArray& list, const QByteArray& done, Record& record)
{
    record = Record();
    record.name = name;
    record.started = ParseStamp(name.section(QLatin1Char('-'), 0, 0));
    if (!record.started.isValid())
        return false;
    // An empty done leaves finished invalid, which is how the other functions know a push that did
    // not finish.
    if (!done.trimmed().isEmpty()) {
        record.finished = ParseStamp(QString::fromLatin1(done.trimmed()));
        if (!record.finished.isValid())
            return false;
    }
    const QList<QByteArray> lines = list.split('\n');
    if (lines.isEmpty() || lines.first() != kHeader)
        return false;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        if (line.isEmpty())
            continue;
        // Only the first two spaces split the line, so a path may hold spaces: 64 digits, then "
        // 120 a b.txt", give first 64, second 68, size 120 and path "a b.txt".
        const int first = line.indexOf(' ');
        const int second = line.indexOf(' ', first + 1);
        bool sized = false;
        Entry entry;
        entry.sha256 = QString::fromLatin1(line.left(first));
        entry.size = line.mid(first + 1, second - first - 1).toLongLong(&sized);
        if (first != 64 || second < 0 || !sized)
            return false;
        record.files.insert(QString::fromUtf8(line.mid(second + 1)), entry);
    }
    return true;
}

// Needs records oldest first. The last finished push must name the path with this digest, and no
// later, unfinished one may name it with another, since that push may or may not have replaced the
// file.
bool SurelyHolds(const QList<Record>& records, const QString& path, const QString& sha256)
{
    int lastFinished = -1;
    for (int i = 0; i < records.size(); ++i) {
        if (records.at(i).finished.isValid())
            lastFinished = i;
    }
    if (lastFinished < 0 || records.at(lastFinished).files.value(path).sha256 != sha256)
        return false;
    for (int i = lastFinished + 1; i < records.size(); ++i) {
        const auto found = records.at(i).files.constFind(path);
        if (found != records.at(i).files.constEnd() && found->sha256 != sha256)
            return false;
    }
    return true;
}

QList<Record> Retired(const QList<Record>& records, const QDateTime& now, qint64 keepSeconds)
{
    const QDateTime cutoff = now.addSecs(-keepSeconds);
    const Record* anchor = nullptr;
    for (const Record& record : records) {
        // The anchor is the newest push finished before the cutoff, and it is kept itself. With a
        // cutoff on day 13 and pushes finished on days 5, 9 and 15, it is day 9, and only records
        // started before that one retire, unfinished ones included.
        if (record.finished.isValid() && record.finished < cutoff &&
            (!anchor || record.finished > anchor->finished))
            anchor = &record;
    }
    QList<Record> retired;
    if (!anchor)
        return retired;
    for (const Record& record : records) {
        if (record.started < anchor->started)
            retired << record;
    }
    return retired;
}

QSet<QString> Unnamed(const QList<Record>& retired, const QList<Record>& kept,
                      const QHash<QString, Entry>& pushed)
{
    QSet<QString> paths;
    for (const Record& record : retired) {
        for (auto it = record.files.constBegin(); it != record.files.constEnd(); ++it)
            paths.insert(it.key());
    }
    for (const Record& record : kept) {
        for (auto it = record.files.constBegin(); it != record.files.constEnd(); ++it)
            paths.remove(it.key());
    }
    // Paths in pushed stay too, even when no kept record names them.
    for (auto it = pushed.constBegin(); it != pushed.constEnd(); ++it)
        paths.remove(it.key());
    return paths;
}

} // namespace PushRecords
