#include "support/rawhttpserver.h"

#include <QTcpSocket>
#include <QUrl>

RawHttpServer::RawHttpServer()
{
    // Port 0 lets the system choose a free one.
    if (!server.listen(QHostAddress::LocalHost, 0))
        qFatal("RawHttpServer: cannot listen on 127.0.0.1");
    clock.start();
    connect(&server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

void RawHttpServer::setFile(const QString& path, const QByteArray& body)
{
    Answer answer;
    answer.body = body;
    answers.insert(path, answer);
}

void RawHttpServer::setLongerThanStated(const QString& path, const QByteArray& body,
                                        const QByteArray& extra)
{
    Answer answer;
    answer.body = body;
    // extra is sent after body but left out of Content-Length, so the client receives more than
    // was announced.
    answer.extra = extra;
    answers.insert(path, answer);
}

void RawHttpServer::setRangedFile(const QString& path, const QByteArray& body,
                                  const QByteArray& etag, RangeMode mode, qint64 cutAfter)
{
    Answer answer;
    answer.body = body;
    answer.ranged = true;
    answer.etag = etag;
    answer.mode = mode;
    answer.cutAfter = cutAfter;
    answers.insert(path, answer);
}

void RawHttpServer::setFailures(const QString& path, int failures, const QByteArray& body)
{
    Answer answer;
    answer.body = body;
    // With failures = 2, the first two requests get a 503 and the third gets body.
    answer.failures = failures;
    answers.insert(path, answer);
}

namespace {

QByteArray HeaderValue(const QByteArray& head, const QByteArray& name)
{
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // Names are compared without regard to case, and the first match wins. A missing header
        // gives an empty value.
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

} // namespace

void RawHttpServer::serve(QTcpSocket* socket)
{
    // The whole head arrives before anything is answered; the request has
    // no body.
    if (!socket->canReadLine() || socket->property("answered").toBool())
        return;
    // peek leaves the bytes in the socket, so a head arriving in pieces is seen whole on a later
    // readyRead. For the same reason the "answered" mark is needed: the old request would
    // otherwise be answered again when more data comes.
    QByteArray head = socket->peek(socket->bytesAvailable());
    if (!head.contains("\r\n\r\n"))
        return;
    socket->setProperty("answered", true);
    const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
    const QByteArray target = words.value(1);
    // The leading "/" is cut off and escapes are decoded, so "/a%20b" looks up "a b". Paths given
    // to the set functions must have that form.
    const QString path = QUrl::fromPercentEncoding(target.mid(1));
    seen << path;
    rawHeads << head.left(head.indexOf("\r\n\r\n"));
    arrivals << clock.elapsed();

    QByteArray response;
    if (answers.contains(path) && answers.value(path).ranged) {
        const Answer answer = answers.value(path);
        const QByteArray range = HeaderValue(head, "Range");
        const QByteArray ifRange = HeaderValue(head, "If-Range");
        // "bytes=N-" (the rest from N; N = 0 counts as no range) or
        // "bytes=N-M" (a closed range, from 0 too).
        qint64 from = 0;
        qint64 to = answer.body.size() - 1;
        bool asked = false;
        // The range counts only if If-Range equals the stored tag; otherwise the request is
        // treated as one for the whole body. Several ranges in one header contain more than one
        // "-" and are ignored too.
        if (range.startsWith("bytes=") && range.count('-') == 1 && ifRange == answer.etag) {
            const QByteArray first = range.mid(6, range.indexOf('-') - 6);
            const QByteArray last = range.mid(range.indexOf('-') + 1);
            // For a body of 1000 bytes, "bytes=500-" gives 500 to 999, "bytes=0-99" gives 0 to 99,
            // and "bytes=0-" does not count as asked.
            from = first.toLongLong();
            asked = from > 0 || !last.isEmpty();
            if (!last.isEmpty())
                to = qMin(last.toLongLong(), to);
        }
        QByteArray body = answer.body;
        QByteArray status = "200 OK";
        QByteArray extraHeaders;
        if (answer.mode == RangeMode::AlwaysPartial) {
            status = "206 Partial Content";
            extraHeaders = "Content-Range: bytes 0-" + QByteArray::number(body.size() - 1) + "/" +
                           QByteArray::number(body.size()) + "\r\n";
        } else if (asked && answer.mode == RangeMode::Refuse) {
            body.clear();
            status = "416 Range Not Satisfiable";
            extraHeaders =
                "Content-Range: bytes */" + QByteArray::number(answer.body.size()) + "\r\n";
        } else if (asked && from <= to && answer.mode != RangeMode::Ignore) {
            // WrongStart moves the block but keeps its length, so only Content-Range gives it
            // away: for 100 to 999 of 1000 bytes, start is 50 and end 949, again 900 bytes.
            const qint64 start = answer.mode == RangeMode::WrongStart ? from / 2 : from;
            const qint64 end = to - (from - start);
            body = answer.body.mid(start, end - start + 1);
            status = "206 Partial Content";
            extraHeaders = "Content-Range: bytes " + QByteArray::number(start) + "-" +
                           QByteArray::number(end) + "/" + QByteArray::number(answer.body.size()) +
                           "\r\n";
        }
        // Content-Length below still states the full body. With cutAfter 300 and a body of 1000,
        // the client is promised 1000 bytes and the connection closes after 300; a negative value
        // cuts nothing.
        const QByteArray sentBody = answer.cutAfter >= 0 ? body.left(answer.cutAfter) : body;
        sent += sentBody.size();
        response = "HTTP/1.1 " + status + "\r\nContent-Type: application/octet-stream\r\n" +
                   "ETag: " + answer.etag + "\r\n" + extraHeaders +
                   "Content-Length: " + QByteArray::number(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + sentBody;
    } else if (answers.contains(path) && answers.value(path).failures > 0) {
        // Counts down in the stored answer itself, not in a copy; at 0 the next branch sends the
        // body.
        --answers[path].failures;
        response = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 9\r\nConnection: "
                   "close\r\n\r\nTry later";
    } else if (answers.contains(path)) {
        const Answer answer = answers.value(path);
        response = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                   QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                   answer.body + answer.extra;
        sent += answer.body.size() + answer.extra.size();
    } else {
        response = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
                   "Not Found";
    }
    socket->write(response);
    // Closes only after the written bytes have gone out; the disconnected signal then deletes the
    // socket.
    socket->disconnectFromHost();
}
