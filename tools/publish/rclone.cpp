/*
 * Runs one rclone command at a time as a child process and turns its JSON log into progress lines
 * and a list of errors. run() starts the process and passes each log line to readLog() until it
 * has ended; standard output is left to gather and is handed back whole. The last figures shown
 * stay in shownBytes and shownFiles, where a caller can compare them with its own totals.
 */
#include "rclone.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <signal.h>
#include <sys/prctl.h>

Rclone::Rclone(QTextStream& outStream) : out(outStream) {}

QString Rclone::Program()
{
    return QStandardPaths::findExecutable(QStringLiteral("rclone"));
}

Rclone::Result Rclone::run(const QStringList& arguments, const QString& stage, int files,
                           qint64 bytes)
{
    Result result;
    QProcess process;
    // Runs in the child before rclone starts; the kernel then kills rclone when its parent dies,
    // even by SIGKILL.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.setReadChannel(QProcess::StandardError);
    process.start(Program(),
                  QStringList{QStringLiteral("--use-json-log"), QStringLiteral("--verbose"),
                              QStringLiteral("--stats"), QStringLiteral("1s")} +
                      arguments);
    if (!process.waitForStarted(30000)) {
        result.errors << QStringLiteral("cannot run rclone: ") + process.errorString();
        return result;
    }
    result.started = true;
    // -1 matches no real figure, so the first statistics of this run are shown even when they are
    // 0.
    shownBytes = -1;
    shownFiles = -1;
    // rclone ends by itself: every network wait of its own is bounded by
    // its --timeout and --contimeout, and its retries are counted.
    bool finished = false;
    while (!finished) {
        finished = process.waitForFinished(250) || process.state() == QProcess::NotRunning;
        // The log's last line may lack a newline, so once rclone has ended whatever is left is
        // read too.
        while (process.canReadLine() || (finished && process.bytesAvailable() > 0))
            readLog(process.readLine().trimmed(), stage, files, bytes, result.errors);
    }
    result.output = process.readAllStandardOutput();
    if (process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    return result;
}

void Rclone::readLog(const QByteArray& line, const QString& stage, int files, qint64 bytes,
                     QStringList& errors)
{
    if (line.isEmpty())
        return;
    const QJsonDocument document = QJsonDocument::fromJson(line);
    // Text that is not a JSON object is kept as an error, as it stands.
    if (!document.isObject()) {
        errors << QString::fromUtf8(line);
        return;
    }
    const QJsonObject entry = document.object();
    const QString level = entry.value(QLatin1String("level")).toString();
    if (level == QLatin1String("error") || level == QLatin1String("critical")) {
        const QString object = entry.value(QLatin1String("object")).toString();
        errors << (object.isEmpty() ? QString() : object + QLatin1String(": ")) +
                      entry.value(QLatin1String("msg")).toString();
        return;
    }
    const QJsonObject stats = entry.value(QLatin1String("stats")).toObject();
    if (stage.isEmpty() || stats.isEmpty())
        return;
    const qint64 doneBytes = qint64(stats.value(QLatin1String("bytes")).toDouble());
    const qint64 doneFiles = qint64(stats.value(QLatin1String("transfers")).toDouble());
    // Statistics come every second even when nothing moved; equal figures print no new line.
    if (doneBytes == shownBytes && doneFiles == shownFiles)
        return;
    shownBytes = doneBytes;
    shownFiles = doneFiles;
    out << "pushed " << stage << ": " << doneFiles << "/" << files << " files, " << doneBytes << "/"
        << bytes << " bytes done" << Qt::endl;
}
