#pragma once

#include <QString>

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
    ~NginxServer();

    bool isRunning() const; // false when nginx is not installed or failed to start
    QString errorString() const;
    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:<port>", or https:// with TLS

private:
    struct Private;
    std::unique_ptr<Private> d;
};
