#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

// What a remote holds, as told by the records every push leaves there
// under kel-push/ (the remote has no link to switch, so the push itself
// must remember what each library it put there names):
//   kel-push/<started>-<id>.list  "kel-push 1", then "<sha256> <size> <path>"
//                                 for every file of the pushed tree; written
//                                 before the first upload
//   kel-push/<started>-<id>.done  "<finished>", written once library.db is up
// with times as "yyyyMMddTHHmmss.zzzZ" in UTC, so names sort by time.
namespace PushRecords {

struct Entry
{
    QString sha256;
    qint64 size = 0;
};

struct Record
{
    QString name;                // "<started>-<id>", the files' names without suffix
    QDateTime started;           // from the name
    QDateTime finished;          // invalid while the push that wrote it has not finished
    QHash<QString, Entry> files; // by path below the tree
};

QString Stamp(const QDateTime& time);
QDateTime ParseStamp(const QString& text);

// The name of a new record.
QString NewName(const QDateTime& started, const QString& librarySha256);

QByteArray ListText(const QHash<QString, Entry>& files);
// Reads a .list (and the .done, empty when there is none); false for a
// record that cannot be read.
bool Parse(const QString& name, const QByteArray& list, const QByteArray& done, Record& record);

// Whether the remote's file at path surely holds sha256 already: the last
// finished push put it there, and no push begun since (finished or killed)
// meant to put anything else there. The caller also checks its size on the
// remote, which a killed upload leaves wrong. records sorted by start.
bool SurelyHolds(const QList<Record>& records, const QString& path, const QString& sha256);

// The records whose libraries no launcher can have read within `keep`
// before now: those begun before the last push that finished before then
// (its library was the one served at that moment, so it stays).
QList<Record> Retired(const QList<Record>& records, const QDateTime& now, qint64 keepSeconds);

// The paths of the retired records that no kept record names (nor the
// tree being pushed).
QSet<QString> Unnamed(const QList<Record>& retired, const QList<Record>& kept,
                      const QHash<QString, Entry>& pushed);

} // namespace PushRecords
