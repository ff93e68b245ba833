#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QPair>

// Plain HTTP/1.1 requests for tests of servers, with nothing between the
// test and the wire: the fixture client writes the request as given on a
// socket, curl (Debian's, as a process) is the reference client.
struct Reply
{
    int status = 0; // 0 when no answer came
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
};

// An answer as it came off the wire: status line, header lines, body.
Reply ParseReply(const QByteArray& data);

// Sends one request line as written, with further header lines (and
// "Connection: close"), to 127.0.0.1:port and reads the whole answer.
Reply SendRaw(quint16 port, const QByteArray& method, const QByteArray& target,
              const QByteArrayList& headers = {});

// The same GET through curl.
Reply SendWithCurl(quint16 port, const QByteArray& target, const QByteArrayList& headers = {});
