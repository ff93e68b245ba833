#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>

// The real kel_portal as a child process on the offscreen platform, in a
// working directory, never running past a time limit: a launcher that does
// not end by itself is killed when the limit is reached or the object goes.
// Its output goes to files, not pipes: the game client it may start inherits
// them and must not die writing to a pipe nobody reads any more.
class PortalProcess
{
public:
    static constexpr int kTimeLimitMs = 120000;

    // workDir: the launcher's working directory (its data folder); the
    // current one when empty.
    explicit PortalProcess(const QString& workDir = QString());
    ~PortalProcess(); // kills a launcher still running
    PortalProcess(const PortalProcess&) = delete;
    PortalProcess& operator=(const PortalProcess&) = delete;

    // kel_portal.ini in folder, aimed at 127.0.0.1 on port.
    static void WriteSettings(const QString& folder, quint16 port);

    // Starts the launcher with arguments; false when it could not start.
    bool start(const QStringList& arguments);
    // Waits until the launcher has ended, at most the time left of its
    // limit; false (and the launcher killed) when it did not end by itself.
    bool finish();
    bool isRunning() const { return process.state() != QProcess::NotRunning; }

    // After finish(): the exit status of a launcher that ended normally,
    // -1 after a crash or a kill.
    int exitCode() const;
    QByteArray out() const; // standard output so far
    QByteArray err() const; // standard error so far
    // Both, and the launcher's log file, for a failure message.
    QString report() const;

    QProcess& raw() { return process; }

private:
    QString folder;
    QProcess process;
    QTemporaryFile outFile;
    QTemporaryFile errFile;
    qint64 startedAt = 0;
    bool killed = false;
};
