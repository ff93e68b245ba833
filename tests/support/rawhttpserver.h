#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QTcpServer>

// A minimal HTTP server on 127.0.0.1 driven by the test's own event loop,
// for answers a well-behaved server library refuses to send: a body longer
// than the Content-Length it announces. Each answer closes its connection.
class RawHttpServer : public QObject
{
    Q_OBJECT

public:
    RawHttpServer();

    quint16 port() const { return server.serverPort(); }

    // Paths are URL paths without the leading "/". Unknown paths get 404.
    void setFile(const QString& path, const QByteArray& body);
    // Announces the length of body, then sends body followed by extra.
    void setLongerThanStated(const QString& path, const QByteArray& body, const QByteArray& extra);

    QStringList requests() const { return seen; } // paths, in order

private:
    void serve(class QTcpSocket* socket);

    struct Answer
    {
        QByteArray body;
        QByteArray extra;
    };
    QTcpServer server;
    QHash<QString, Answer> answers;
    QStringList seen;
};
