/*
 * Runs a real nginx for a test, or only asks nginx whether it accepts a configuration.
 * Construction does the whole start: it looks for the binary, asks which modules were left out of
 * the build, then makes up to three attempts, each with a newly chosen port, a rewritten
 * nginx.conf and a wait until that port answers. A failed start does not throw but leaves running
 * false and a text in error, so a test checks isRunning() first. Check shares configText but runs
 * nginx -t instead of serving.
 */
#include "support/nginxserver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

const char kNginx[] = "/usr/sbin/nginx";

// A port that was free a moment ago. nginx binds it itself, so another
// process may win it in between; the caller then tries again.
quint16 FreePort()
{
    // Port 0 lets the system choose. The probe closes on return, which frees the port for nginx; a
    // result of 0 means none could be had.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// A string nginx reads back as the same text.
QByteArray Quoted(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    // Backslashes go first, or the ones added before quotes would be doubled in turn and the quote
    // would end the string early: a"b must become "a\"b", not "a\\"b".
    bytes.replace("\\", "\\\\").replace("\"", "\\\"");
    return "\"" + bytes + "\"";
}

// Every module that keeps temporary files needs its own folder, or nginx
// tries the system one and fails without root. Debian's smaller builds leave
// some modules out, and then their directive is unknown.
QByteArray TempPaths(const QDir& dir)
{
    QProcess probe;
    probe.start(QString::fromLatin1(kNginx), {QStringLiteral("-V")});
    probe.waitForFinished(10000);
    // nginx -V prints its configure arguments to standard error. If the probe yields nothing, no
    // module counts as left out and all four directives are written.
    const QByteArray build = probe.readAllStandardError() + probe.readAllStandardOutput();
    QByteArray lines = "    client_body_temp_path " + Quoted(dir.filePath("body")) + ";\n";
    for (const char* module : {"proxy", "fastcgi", "uwsgi", "scgi"}) {
        if (build.contains(QByteArray("--without-http_") + module + "_module"))
            continue;
        lines += QByteArray("    ") + module + "_temp_path " +
                 Quoted(dir.filePath(QString::fromLatin1(module))) + ";\n";
    }
    return lines;
}

} // namespace

// State of one nginx, also used by Check for its short run. Members are destroyed in reverse
// order, so process is gone before dir removes the folder nginx writes to.
struct NginxServer::Private
{
    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;
    bool running = false;
    QString certificate;
    QString key;
    QString error;
    NginxServer::Config custom;

    QByteArray configText(const QString& root, const QByteArray& tempPaths) const;
    bool start(const QString& root, const QByteArray& tempPaths);
    bool waitUntilListening();
};

QByteArray NginxServer::Private::configText(const QString& root, const QByteArray& tempPaths) const
{
    const QDir temp(dir.path());
    QByteArray config;
    // These open the file because nginx refuses load_module after events {}. Nothing is added
    // behind them, so they bring their own semicolons and line ends.
    config += custom.mainLines;
    // Only root may name a user; a normal user's nginx runs as itself.
    if (geteuid() == 0)
        config += "user root;\n";
    // Without daemon off, nginx would fork and the process started here would exit, which
    // waitUntilListening takes for a stop. With master_process off there are no separate workers,
    // so killing this one process leaves nothing behind.
    config += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    config += "pid " + Quoted(temp.filePath("nginx.pid")) + ";\n";
    config += "error_log " + Quoted(temp.filePath("error.log")) + " warn;\n";
    config += "events { worker_connections 64; }\n";
    config += "http {\n";
    config += "    access_log " + Quoted(temp.filePath("access.log")) + ";\n";
    config += tempPaths;
    config += "    default_type application/octet-stream;\n";
    config += "    gzip off;\n";
    if (!custom.httpBlock.isEmpty()) {
        config += custom.httpBlock + "}\n";
        return config.replace("@PORT@", QByteArray::number(port))
            .replace("@DIR@", QFile::encodeName(dir.path()));
    }
    config += "    server {\n";
    if (certificate.isEmpty()) {
        config += "        listen 127.0.0.1:" + QByteArray::number(port) + ";\n";
    } else {
        // Certificate, key and root are made absolute because nginx would resolve relative paths
        // against its own folder, not the test's working directory.
        config += "        listen 127.0.0.1:" + QByteArray::number(port) + " ssl;\n";
        config +=
            "        ssl_certificate " + Quoted(QFileInfo(certificate).absoluteFilePath()) + ";\n";
        config +=
            "        ssl_certificate_key " + Quoted(QFileInfo(key).absoluteFilePath()) + ";\n";
    }
    config += "        root " + Quoted(QFileInfo(root).absoluteFilePath()) + ";\n";
    config += "        autoindex off;\n";
    config += "        location / { }\n";
    config += "    }\n";
    config += "}\n";
    return config;
}

bool NginxServer::Private::start(const QString& root, const QByteArray& tempPaths)
{
    // Chosen anew on each attempt, and before configText, which writes it into the file.
    port = FreePort();
    if (port == 0) {
        error = QStringLiteral("no free port on 127.0.0.1");
        return false;
    }
    const QDir temp(dir.path());
    const QByteArray config = configText(root, tempPaths);
    QFile file(temp.filePath("nginx.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size()) {
        error = QStringLiteral("cannot write %1").arg(file.fileName());
        return false;
    }
    file.close();

    // Puts nginx's standard error into what readAll() returns, so waitUntilListening can quote it.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // -e sends the messages from before the configuration is read into the
    // temporary folder too, away from the system's log.
    process.start(QString::fromLatin1(kNginx),
                  {QStringLiteral("-p"), temp.path() + QLatin1Char('/'), QStringLiteral("-e"),
                   temp.filePath("error.log"), QStringLiteral("-c"), file.fileName()});
    if (!process.waitForStarted(10000)) {
        error = QStringLiteral("nginx did not start: %1").arg(process.errorString());
        return false;
    }
    return waitUntilListening();
}

bool NginxServer::Private::waitUntilListening()
{
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        // waitForFinished(0) lets QProcess notice an exit although no event loop runs here;
        // state() alone could go on saying Running.
        if (process.state() != QProcess::Running || process.waitForFinished(0)) {
            QFile log(QDir(dir.path()).filePath("error.log"));
            log.open(QIODevice::ReadOnly);
            error = QStringLiteral("nginx stopped: %1 %2")
                        .arg(QString::fromLocal8Bit(process.readAll()),
                             QString::fromLocal8Bit(log.readAll()))
                        .trimmed();
            return false;
        }
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(200))
            return true;
        // Refused at once: give nginx a moment before the next try.
        process.waitForFinished(50);
    }
    error = QStringLiteral("nginx did not listen on port %1 within 10 s").arg(port);
    return false;
}

NginxServer::NginxServer(const Config& config)
    : NginxServer(QString(), QString(), QString(), config)
{
}

NginxServer::NginxServer(const QString& root, const QString& certificate, const QString& key)
    : NginxServer(root, certificate, key, Config())
{
}

NginxServer::NginxServer(const QString& root, const QString& certificate, const QString& key,
                         const Config& config)
    : d(std::make_unique<Private>())
{
    d->certificate = certificate;
    d->key = key;
    d->custom = config;
    if (!QFileInfo(QString::fromLatin1(kNginx)).isExecutable()) {
        d->error = QStringLiteral("%1 is not installed").arg(QString::fromLatin1(kNginx));
        return;
    }
    if (!d->dir.isValid()) {
        d->error = QStringLiteral("cannot create a temporary folder for nginx");
        return;
    }
    const QByteArray tempPaths = TempPaths(QDir(d->dir.path()));
    // The port is chosen before nginx binds it; a lost race is retried.
    for (int attempt = 0; attempt < 3 && !d->running; ++attempt) {
        // An attempt that timed out leaves its nginx running, and QProcess does not start a second
        // program while one runs. Any failure is retried, not just a lost port, so a bad
        // configuration is tried three times as well.
        if (d->process.state() != QProcess::NotRunning) {
            d->process.kill();
            d->process.waitForFinished(5000);
        }
        d->running = d->start(root, tempPaths);
    }
}

NginxServer::~NginxServer()
{
    // Waiting after the kill makes sure nginx no longer writes to the folder when dir removes it.
    if (d->process.state() != QProcess::NotRunning) {
        d->process.kill();
        d->process.waitForFinished(5000);
    }
}

bool NginxServer::isRunning() const
{
    return d->running && d->process.state() == QProcess::Running;
}

QString NginxServer::Check(const Config& config)
{
    Private check;
    check.custom = config;
    check.port = FreePort();
    if (!QFileInfo(QString::fromLatin1(kNginx)).isExecutable())
        return QStringLiteral("%1 is not installed").arg(QString::fromLatin1(kNginx));
    const QDir temp(check.dir.path());
    QFile file(temp.filePath("nginx.conf"));
    const QByteArray text = check.configText(QString(), TempPaths(temp));
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return QStringLiteral("cannot write %1").arg(file.fileName());
    file.close();
    QProcess nginx;
    nginx.setProcessChannelMode(QProcess::MergedChannels);
    nginx.start(QString::fromLatin1(kNginx),
                {QStringLiteral("-t"), QStringLiteral("-q"), QStringLiteral("-p"),
                 temp.path() + QLatin1Char('/'), QStringLiteral("-e"), temp.filePath("error.log"),
                 QStringLiteral("-c"), file.fileName()});
    if (!nginx.waitForFinished(30000))
        return QStringLiteral("nginx -t did not end");
    // Only the exit status decides: warnings about a configuration that nginx accepts are dropped.
    if (nginx.exitStatus() == QProcess::NormalExit && nginx.exitCode() == 0)
        return QString();
    QFile log(temp.filePath("error.log"));
    log.open(QIODevice::ReadOnly);
    return QString::fromLocal8Bit(nginx.readAll() + log.readAll()).trimmed();
}

QString NginxServer::directory() const
{
    return d->dir.path();
}

QStringList NginxServer::accessLog() const
{
    // nginx logs a request when it has finished with it, so the line may appear slightly after the
    // client has its answer. No file yet gives an empty list.
    QFile log(QDir(d->dir.path()).filePath("access.log"));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    // The text ends in a line break, so "a\nb\n" splits into "a", "b" and an empty string, which
    // is removed.
    QStringList lines = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'));
    lines.removeAll(QString());
    return lines;
}

QString NginxServer::errorString() const
{
    return d->error;
}

quint16 NginxServer::port() const
{
    return d->port;
}

QString NginxServer::baseUrl() const
{
    // No slash at the end, so callers append "/path". The scheme follows the certificate alone;
    // with a Config it is http.
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(d->certificate.isEmpty() ? QStringLiteral("http") : QStringLiteral("https"))
        .arg(d->port);
}
