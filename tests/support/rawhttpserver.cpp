#include "support/rawhttpserver.h"

#include <QTcpSocket>
#include <QUrl>

RawHttpServer::RawHttpServer()
{
    if (!server.listen(QHostAddress::LocalHost, 0))
        qFatal("RawHttpServer: cannot listen on 127.0.0.1");
    connect(&server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

void RawHttpServer::setFile(const QString& path, const QByteArray& body)
{
    answers.insert(path, {body, QByteArray()});
}

void RawHttpServer::setLongerThanStated(const QString& path, const QByteArray& body,
                                        const QByteArray& extra)
{
    answers.insert(path, {body, extra});
}

void RawHttpServer::serve(QTcpSocket* socket)
{
    // The whole head arrives before anything is answered; the request has
    // no body.
    if (!socket->canReadLine() || socket->property("answered").toBool())
        return;
    QByteArray head = socket->peek(socket->bytesAvailable());
    if (!head.contains("\r\n\r\n"))
        return;
    socket->setProperty("answered", true);
    const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
    const QByteArray target = words.value(1);
    const QString path = QUrl::fromPercentEncoding(target.mid(1));
    seen << path;

    QByteArray response;
    if (answers.contains(path)) {
        const Answer answer = answers.value(path);
        response = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                   QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                   answer.body + answer.extra;
    } else {
        response = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
                   "Not Found";
    }
    socket->write(response);
    socket->disconnectFromHost();
}
