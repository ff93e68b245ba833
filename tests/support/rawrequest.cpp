/*
 * Puts a request on the wire in one of two ways, a plain socket or a curl process, and hands the
 * raw bytes of the answer to ParseReply. A connection that fails, or a process that does not start
 * or finish, gives a default Reply, whose status is 0.
 */
#include "support/rawrequest.h"

#include <QHostAddress>
#include <QProcess>
#include <QStringList>
#include <QTcpSocket>

QByteArray Reply::header(const QByteArray& name) const
{
    // The first match wins when a name is repeated.
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}

Reply ParseReply(const QByteArray& data)
{
    Reply reply;
    const int end = data.indexOf("\r\n\r\n");
    const QList<QByteArray> head = data.left(end).split('\n');
    if (end < 0 || head.isEmpty())
        return reply;
    // "HTTP/1.1 404 Not Found" gives 404 from its second part; without a second part value(1) is
    // empty and the status stays 0.
    reply.status = head.first().split(' ').value(1).toInt();
    for (int i = 1; i < head.size(); ++i) {
        const QByteArray line = head.at(i).trimmed();
        const int colon = line.indexOf(':');
        reply.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    reply.body = data.mid(end + 4);
    return reply;
}

Reply SendRaw(quint16 port, const QByteArray& method, const QByteArray& target,
              const QByteArrayList& headers)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return Reply();
    QByteArray request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const QByteArray& header : headers)
        request += header + "\r\n";
    socket.write(request + "Connection: close\r\n\r\n");
    QByteArray data;
    // Ends when the server closes or sends nothing for five seconds; the read after it takes what
    // came with the close.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
        data += socket.readAll();
    data += socket.readAll();
    return ParseReply(data);
}

Reply SendWithCurl(quint16 port, const QByteArray& target, const QByteArrayList& headers)
{
    // --include puts the head in the output for ParseReply, and --raw leaves a chunked body
    // undecoded.
    QStringList arguments{"--silent", "--include", "--raw", "--max-time", "20"};
    for (const QByteArray& header : headers)
        arguments << "--header" << QString::fromLatin1(header);
    arguments << QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QString::fromLatin1(target));
    QProcess curl;
    curl.start(QStringLiteral("curl"), arguments);
    if (!curl.waitForFinished(30000))
        return Reply();
    return ParseReply(curl.readAllStandardOutput());
}
