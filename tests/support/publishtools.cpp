/*
 * Runs the server-side tools as real processes and reads back what they leave: output, copied
 * paths, database rows and request logs. RunProgram waits for a program to end, while ServeProcess
 * keeps one running and polls its log file. Its constructor takes the port from the first log
 * line; after that, logLines() moves complete lines from pending into lines, and requests()
 * filters those.
 */
#include "support/publishtools.h"

#include "support/disktree.h"
#include "testpaths.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryFile>
#include <QThread>

namespace PublishTools {

Run RunProgram(const QString& program, const QStringList& arguments, const QString& workDir,
               const QProcessEnvironment& environment, int timeoutMs)
{
    Run run;
    // Output goes to files rather than pipes: a program the child starts
    // detached (the launcher starts the game client) inherits them and
    // must not die writing to a pipe nobody reads any more.
    QTemporaryFile out, err;
    if (!out.open() || !err.open())
        return run;
    QProcess process;
    process.setStandardOutputFile(out.fileName());
    process.setStandardErrorFile(err.fileName());
    process.setProcessEnvironment(environment);
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    process.start(program, arguments);
    // Also false when the program could not be started. In both cases, as after a crash, exitCode
    // stays -1.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        run.exitCode = process.exitCode();
    }
    // The child wrote through its own descriptor, so this file object still stands at the start
    // and reads everything.
    run.out = QString::fromUtf8(out.readAll());
    run.err = QString::fromUtf8(err.readAll());
    return run;
}

Run Publish(const QString& source, const QString& output)
{
    return RunProgram(QStringLiteral(KEL_PUBLISH_BINARY), {source, output});
}

QString Served(const QString& output)
{
    return output + QStringLiteral("/current");
}

void WriteGameIni(const QString& source, const QString& nickname, const QStringList& lines)
{
    WriteFile(source + QStringLiteral("/games/") + nickname + QStringLiteral("/game.ini"),
              ("[game]\n" + lines.join(QLatin1Char('\n')) + "\n").toUtf8());
}

QStringList CopiedPaths(const QString& publishOutput)
{
    // "copied games/a/data: 3/3 files" yields "games/a/data". The paths are sorted, so tests do
    // not depend on the order of copying.
    static const QRegularExpression line(QStringLiteral("^copied (.+): \\d+/\\d+ files"),
                                         QRegularExpression::MultilineOption);
    QStringList paths;
    auto it = line.globalMatch(publishOutput);
    while (it.hasNext())
        paths << it.next().captured(1);
    paths.sort();
    return paths;
}

QList<QStringList> QueryColumns(const QString& database, const QString& sql, QString* failure)
{
    QList<QStringList> rows;
    QString failed;
    // Named for the calling thread: readers on other threads may query at
    // the same time.
    const QString name =
        QStringLiteral("publishtools_query-%1").arg(quintptr(QThread::currentThreadId()));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(database);
        // Read-only also means that a missing file fails to open instead of being created empty.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(sql)) {
                while (query.next()) {
                    QStringList columns;
                    // NULL and an empty text both arrive as an empty string.
                    for (int i = 0; i < query.record().count(); ++i)
                        columns << query.value(i).toString();
                    rows << columns;
                }
            } else {
                failed = QStringLiteral("<query failed>");
            }
        } else {
            failed = QStringLiteral("<cannot open>");
        }
    }
    QSqlDatabase::removeDatabase(name);
    if (failure)
        *failure = failed;
    return rows;
}

QStringList QueryRows(const QString& database, const QString& sql)
{
    QString failure;
    const QList<QStringList> columns = QueryColumns(database, sql, &failure);
    if (!failure.isEmpty())
        return {failure};
    QStringList rows;
    // A value that itself contains "|" cannot be told from two columns here; QueryColumns keeps
    // them apart.
    for (const QStringList& row : columns)
        rows << row.join(QLatin1Char('|'));
    return rows;
}

} // namespace PublishTools

ServeProcess::ServeProcess(const QString& folder, const QStringList& extraArguments)
{
    if (!log.open())
        return;
    process.setStandardOutputFile(log.fileName());
    process.start(QStringLiteral(KEL_SERVE_BINARY),
                  QStringList{folder, QStringLiteral("--port"), QStringLiteral("0")} +
                      extraArguments);
    if (!process.waitForStarted(10000))
        return;
    // The first line names the address, with the port the system chose.
    QDeadlineTimer deadline(10000);
    // Looks into the file about every 20 ms until a full line is there, the process ends or 10 s
    // have passed. The read after the loop picks up what was written just before an exit.
    while (!pending.contains('\n') && process.state() == QProcess::Running &&
           !deadline.hasExpired()) {
        if (!process.waitForFinished(20))
            pending += readLog();
    }
    pending += readLog();
    const int end = pending.indexOf('\n');
    startup = QString::fromUtf8(pending.left(end)).trimmed();
    // Whatever follows the first line stays in pending and becomes the first of the request lines.
    pending.remove(0, end + 1);
    static const QRegularExpression url(QStringLiteral("http://127\\.0\\.0\\.1:(\\d+)/$"));
    const QRegularExpressionMatch match = url.match(startup);
    if (match.hasMatch())
        listenPort = match.captured(1).toUShort();
}

QByteArray ServeProcess::readLog()
{
    QFile file(log.fileName());
    // The file is opened anew and read from logRead on: after 120 bytes read, a file of 150
    // returns the last 30.
    if (!file.open(QIODevice::ReadOnly) || !file.seek(logRead))
        return QByteArray();
    const QByteArray data = file.readAll();
    logRead += data.size();
    return data;
}

ServeProcess::~ServeProcess()
{
    if (process.state() != QProcess::NotRunning) {
        // Asks the server to end by itself first and kills it only after 5 s.
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
}

QString ServeProcess::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(listenPort);
}

QStringList ServeProcess::logLines()
{
    pending += readLog();
    int end;
    // A line still being written has no line break yet and waits in pending for a later call.
    while ((end = pending.indexOf('\n')) >= 0) {
        lines << QString::fromUtf8(pending.left(end));
        pending.remove(0, end + 1);
    }
    return lines;
}

QStringList ServeProcess::requests(int from)
{
    // "[date time] address METHOD TARGET STATUS BYTES"
    static const QRegularExpression entry(
        QStringLiteral("^\\[[^]]*\\] \\S+ (\\S+ \\S+) \\d+ \\d+$"));
    QStringList result;
    const QStringList all = logLines();
    // from counts log lines, not results, so take it from logLines().size(). Lines of another form
    // are skipped but still counted.
    for (int i = from; i < all.size(); ++i) {
        const QRegularExpressionMatch match = entry.match(all.at(i));
        if (match.hasMatch())
            result << match.captured(1);
    }
    return result;
}
