/*
 * Runs the launcher as a child process and keeps what it prints in temporary files. start() notes
 * the time, finish() waits for whatever is left of the limit, and exitCode(), out(), err() and
 * report() then describe the result. An overrun sets killed, which later calls to finish() and
 * exitCode() go by.
 */
#include "support/portalprocess.h"
#include "testpaths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <algorithm>

namespace {

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

PortalProcess::PortalProcess(const QString& workDir)
    : folder(workDir.isEmpty() ? QDir::currentPath() : QDir(workDir).absolutePath()),
      env(QProcessEnvironment::systemEnvironment())
{
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
}

void PortalProcess::setEnvironment(const QProcessEnvironment& environment)
{
    // Replaces the whole environment, including the offscreen setting made by the constructor. It
    // takes effect only when called before start().
    env = environment;
}

PortalProcess::~PortalProcess()
{
    if (isRunning()) {
        process.kill();
        process.waitForFinished(10000);
    }
}

void PortalProcess::WriteSettings(const QString& folder, quint16 port)
{
    QFile file(QDir(folder).filePath(QStringLiteral("kel_portal.ini")));
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write the settings in %s", qPrintable(folder));
    file.write(QStringLiteral("[web]\nurl = http://127.0.0.1\nport = %1\n").arg(port).toLatin1());
}

bool PortalProcess::start(const QStringList& arguments)
{
    // Opened only to create the files and get their names; the child writes through descriptors of
    // its own.
    if (!outFile.open() || !errFile.open())
        return false;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(folder);
    process.setStandardOutputFile(outFile.fileName());
    process.setStandardErrorFile(errFile.fileName());
    startedAt = QDateTime::currentMSecsSinceEpoch();
    process.start(QStringLiteral(KEL_PORTAL_BINARY), arguments);
    return process.waitForStarted(kTimeLimitMs);
}

bool PortalProcess::finish()
{
    if (!isRunning())
        return !killed;
    const qint64 left = kTimeLimitMs - (QDateTime::currentMSecsSinceEpoch() - startedAt);
    // A negative timeout would make QProcess wait without limit, so at least 1 ms is passed: 119 s
    // after the start 1000 ms are left, after 121 s the -1000 becomes 1.
    if (process.waitForFinished(int(std::max<qint64>(left, 1))))
        return true;
    killed = true;
    process.kill();
    process.waitForFinished(10000);
    return false;
}

int PortalProcess::exitCode() const
{
    if (killed || isRunning() || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

QByteArray PortalProcess::out() const
{
    return ReadAll(outFile.fileName());
}

QByteArray PortalProcess::err() const
{
    return ReadAll(errFile.fileName());
}

QString PortalProcess::report() const
{
    // The three texts go in with one arg() call, so a "%3" within the output is not taken for a
    // placeholder.
    return QStringLiteral("exit %1\n--- output:\n%2\n--- errors:\n%3\n--- log:\n%4")
        .arg(exitCode())
        .arg(QString::fromLocal8Bit(out()), QString::fromLocal8Bit(err()),
             QString::fromLocal8Bit(ReadAll(QDir(folder).filePath(QStringLiteral("kel.log")))));
}
