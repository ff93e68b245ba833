#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

// The real nginx from Debian, started for one test on 127.0.0.1 and a free
// port, serving a folder read-only, with its configuration, logs and
// temporary files in a temporary folder. Stopped when destroyed.
class NginxServer
{
public:
    // With certificate and key (PEM files), nginx speaks only TLS.
    explicit NginxServer(const QString& root, const QString& certificate = QString(),
                         const QString& key = QString());

    // A configuration of the caller's own: mainLines go before events {}
    // (load_module), httpBlock inside http {} after the common lines (logs,
    // temporary folders, types). In both, "@PORT@" stands for the port
    // chosen and "@DIR@" for nginx's temporary folder.
    struct Config
    {
        QByteArray httpBlock;
        QByteArray mainLines;
    };
    explicit NginxServer(const Config& config);
    ~NginxServer();

    // What `nginx -t` says of such a configuration: empty when it is accepted.
    static QString Check(const Config& config);

    bool isRunning() const; // false when nginx is not installed or failed to start
    QString errorString() const;
    quint16 port() const;
    QString baseUrl() const;       // "http://127.0.0.1:<port>", or https:// with TLS
    QString directory() const;     // nginx's temporary folder
    QStringList accessLog() const; // the lines of its access log so far ("combined" format)

private:
    NginxServer(const QString& root, const QString& certificate, const QString& key,
                const Config& config);

    struct Private;
    std::unique_ptr<Private> d;
};
