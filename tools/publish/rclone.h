#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTextStream>

// Debian's rclone run as a process, one command at a time. It is ended
// with kel_publish: a push killed midway must not go on uploading behind
// the next one.
class Rclone
{
public:
    explicit Rclone(QTextStream& out);

    // The rclone program on PATH; empty when it is not installed.
    static QString Program();

    struct Result
    {
        bool started = false;
        int exitCode = -1;  // -1 when it did not end normally
        QByteArray output;  // standard output
        QStringList errors; // what rclone said went wrong, as it said it
        bool ok() const { return started && exitCode == 0; }
    };

    // Runs rclone with arguments to its end. Its log (JSON, one object a
    // line) is read as it comes: statistics become progress lines
    // "pushed <stage>: <n>/<files> files, <bytes>/<total> bytes done", errors
    // are kept in the result for the caller, who knows whether they matter.
    // An empty stage shows no progress.
    Result run(const QStringList& arguments, const QString& stage = QString(), int files = 0,
               qint64 bytes = 0);

    // The last progress line's figures (-1 before the first).
    qint64 shownFileCount() const { return shownFiles; }
    qint64 shownByteCount() const { return shownBytes; }

private:
    void readLog(const QByteArray& line, const QString& stage, int files, qint64 bytes,
                 QStringList& errors);

    QTextStream& out;
    qint64 shownBytes = -1;
    qint64 shownFiles = -1;
};
