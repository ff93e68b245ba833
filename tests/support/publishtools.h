#pragma once

#include "support/disktree.h"
#include "support/testdb.h"

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>

// Helpers for the tests of the server-side tools: running kel_publish,
// describing a content folder, and kel_serve as a process on a free port.
namespace PublishTools {

struct Run
{
    int exitCode = -1; // -1 when the program did not end normally
    QString out;
    QString err;
};

// Runs program to its end (at most timeoutMs) and collects its output.
Run RunProgram(const QString& program, const QStringList& arguments,
               const QString& workDir = QString(),
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
               int timeoutMs = 60000);

Run Publish(const QString& source, const QString& output);

// The tree kel_publish serves from output: output/current.
QString Served(const QString& output);

// The launcher tests' own helpers, shared rather than written twice:
// WriteFile (creating folders), Md5 (lower-case hexadecimal) and Snapshot
// (every entry below a folder; equal snapshots mean an untouched tree).
using DiskTree::Snapshot;
using TestDb::Md5;
using TestDb::WriteFile;

// games/<nickname>/game.ini with the given lines below [game].
void WriteGameIni(const QString& source, const QString& nickname, const QStringList& lines);

// The paths (relative, "/" separated) of the "copied <path>:" progress
// lines in kel_publish's output.
QStringList CopiedPaths(const QString& publishOutput);

// Rows of a query on a SQLite file, each a list of its columns as text.
// failure, when given, receives "<cannot open>" or "<query failed>" (and
// no row), or is emptied.
QList<QStringList> QueryColumns(const QString& database, const QString& sql,
                                QString* failure = nullptr);

// Rows of a query on a SQLite file, each row's columns joined by "|"; a
// single row "<cannot open>" or "<query failed>" when it fails.
QStringList QueryRows(const QString& database, const QString& sql);

} // namespace PublishTools

// kel_serve DIR --port 0 as a child process, stopped when destroyed.
class ServeProcess
{
public:
    explicit ServeProcess(const QString& folder, const QStringList& extraArguments = {});
    ~ServeProcess();
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    bool isRunning() const { return listenPort != 0; }
    QString startupLine() const { return startup; }
    quint16 port() const { return listenPort; }
    qint64 processId() const { return process.processId(); }
    QString baseUrl() const; // "http://127.0.0.1:<port>"

    // Request log lines so far (the start-up line excluded).
    QStringList logLines();
    // "METHOD TARGET" of each logged request from index `from` on.
    QStringList requests(int from = 0);

private:
    QByteArray readLog(); // what was added to the log since the last call

    QProcess process;
    // The log goes to a file: a pipe nobody reads while a test is busy
    // elsewhere would fill and stall every request.
    QTemporaryFile log;
    qint64 logRead = 0;
    QString startup;
    QByteArray pending;
    QStringList lines;
    quint16 listenPort = 0;
};
