#pragma once

#include <QByteArray>
#include <QElapsedTimer>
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

    // How a ranged file answers a Range request whose If-Range matches.
    enum class RangeMode
    {
        Honour,       // 206 with the asked range ("bytes=N-": from N to the end)
        Ignore,       // 200 with the whole file
        WrongStart,   // 206 whose Content-Range starts elsewhere
        Refuse,       // 416, as for a range past the end
        AlwaysPartial // every request, with a range or without: 206 "bytes 0-(n-1)/n"
    };
    // Serves body with an ETag; a Range request gets what mode says when
    // its If-Range equals etag, and the whole file otherwise. With
    // cutAfter >= 0 the connection closes after that many body bytes.
    void setRangedFile(const QString& path, const QByteArray& body, const QByteArray& etag,
                       RangeMode mode = RangeMode::Honour, qint64 cutAfter = -1);

    // Answers 503 to the first `failures` requests for path, then body.
    void setFailures(const QString& path, int failures, const QByteArray& body);

    QStringList requests() const { return seen; }        // paths, in order
    QList<qint64> times() const { return arrivals; }     // ms since start, in order
    QList<QByteArray> heads() const { return rawHeads; } // request heads, in order
    qint64 bodyBytesSent() const { return sent; }        // body bytes of every answer

private:
    void serve(class QTcpSocket* socket);

    struct Answer
    {
        QByteArray body;
        QByteArray extra;
        bool ranged = false;
        QByteArray etag;
        RangeMode mode = RangeMode::Honour;
        qint64 cutAfter = -1;
        int failures = 0;
    };
    QTcpServer server;
    QHash<QString, Answer> answers;
    QStringList seen;
    QList<QByteArray> rawHeads;
    QList<qint64> arrivals;
    QElapsedTimer clock;
    qint64 sent = 0;
};
