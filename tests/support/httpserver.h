#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>

// An HTTP server for tests, in process, on 127.0.0.1 and a free port. It
// serves files from a folder or from memory, records every request, and can
// inject the faults a real server or network shows.
class TestHttpServer
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // the raw request target, exactly as sent
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray header(const QByteArray& name) const; // case-insensitive, first match
        quint16 clientPort = 0;                          // tells the client's connections apart
    };

    TestHttpServer(); // listens on 127.0.0.1 at a free port until destroyed
    // Listens at port: a server stopped and started again where its clients
    // were sent.
    explicit TestHttpServer(quint16 port);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:<port>"

    // Paths are URL paths without the leading "/" ("nick/patch.db").
    // In-memory files win over the folder.
    // Repeated slashes in a request's path count as one when looking a path
    // up (as common servers do); requests() still shows the target as sent.
    // Nothing outside the folder is served: no "..", no link leading out.
    void serveFolder(const QString& folder);
    void setFile(const QString& path, const QByteArray& body);

    // Faults for one path (they replace each other and the plain file):
    void setStatus(const QString& path, int status, const QByteArray& body);
    // Announces the body's full length, sends its first `bytes`, then closes.
    void setCutAfter(const QString& path, const QByteArray& body, qint64 bytes);
    void setRedirect(const QString& path, const QString& location, int status = 302);
    // Sends the body in pieces of pieceSize bytes, waiting delayMs before each
    // (only before those from byte slowFrom on). A Range request gets its
    // range (206); with an etag the answer carries it, as a resuming client
    // needs.
    void setPieces(const QString& path, const QByteArray& body, int pieceSize, int delayMs,
                   const QByteArray& etag = QByteArray(), qint64 slowFrom = 0);
    // Answers a request without a Range with body, and every Range with the
    // same range of other bytes (a proxy that botches ranges).
    void setRangesAltered(const QString& path, const QByteArray& body);
    // Sends the body with no Content-Length (connection closes at the end).
    void setNoContentLength(const QString& path, const QByteArray& body);
    // Sends the headers, then nothing until the client goes away or the
    // server is destroyed.
    void setStall(const QString& path, qint64 announcedLength);
    // Serves body with the validators ETag: etag and a fixed Last-Modified,
    // and answers 304 without a body to a request whose If-None-Match
    // names etag.
    void setValidated(const QString& path, const QByteArray& body, const QByteArray& etag);
    // Closes the connection without answering. Qt's client sends the request
    // once more on a new connection before it reports the error, so expect
    // two requests from it.
    void setCloseAtOnce(const QString& path);

    // Keeps every request after the first `answered` waiting, before any
    // answer, until release() (or the server stops); they are then answered
    // from what is set or in the folder at that moment. Lets a test change
    // the served tree while a client is known to be between two requests.
    void holdAfter(int answered);
    // Keeps every request for path waiting in the same way.
    void holdPath(const QString& path);
    void release();
    int heldCount() const; // requests waiting in a hold now

    QList<Request> requests() const;
    int requestCount(const QString& path) const; // requests whose target is "/" + path
    void clearRequests();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// A port on 127.0.0.1 where nothing listens: a request there fails at once.
quint16 ClosedPort();
