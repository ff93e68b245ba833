#include "support/httpserver.h"

#include <QTcpServer>

// Debian builds its cpp-httplib library with these switches; the header
// must see the same ones or the library's classes get another layout.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

// Never a compressible type: the library would otherwise gzip answers for
// clients that accept it, and lengths on the wire would no longer match.
const char kContentType[] = "application/octet-stream";

struct Answer
{
    enum Kind
    {
        File,
        Status,
        Cut,
        Redirect,
        Pieces,
        AlteredRanges,
        NoLength,
        Stall,
        Close,
        Validated
    };
    Kind kind = File;
    QByteArray body;
    int status = 200;
    qint64 count = 0; // bytes sent before a cut, the stall's announced length, or
                      // the first byte of pieces that wait
    QByteArray location;
    int pieceSize = 1;
    int delayMs = 0;
    QByteArray etag; // Pieces: sent, and ranges answered
};

quint16 PortOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

// The library hands no socket to handlers, so connections are found among
// the process's descriptors by their ports: the server's end of a
// connection has the listening port as its own. remotePort 0 matches all.
QList<int> ServerSockets(quint16 localPort, int remotePort)
{
    QList<int> found;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return found;
    while (dirent* entry = readdir(dir)) {
        bool ok = false;
        const int fd = QByteArray(entry->d_name).toInt(&ok);
        if (!ok || fd == dirfd(dir))
            continue;
        sockaddr_storage local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
            continue;
        if (PortOf(local) == localPort && (remotePort == 0 || PortOf(peer) == remotePort))
            found.append(fd);
    }
    closedir(dir);
    return found;
}

bool PeerClosed(int fd)
{
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The key of a request path: repeated slashes count as one, as in common
// web servers, and the leading one is dropped.
QString KeyOf(const std::string& decodedPath)
{
    static const QRegularExpression slashes(QStringLiteral("/{2,}"));
    QString key = QString::fromUtf8(decodedPath.data(), int(decodedPath.size()));
    key.replace(slashes, QStringLiteral("/"));
    if (key.startsWith(QLatin1Char('/')))
        key.remove(0, 1);
    return key;
}

// Reads key below folder, refusing anything that is not a regular file
// inside it: no "..", and no link that leads out.
bool ReadInside(const QString& folder, const QString& key, QByteArray* body)
{
    if (folder.isEmpty() || key.isEmpty() || key.contains(QChar(0)))
        return false;
    for (const QString& segment : key.split(QLatin1Char('/')))
        if (segment == QLatin1String("..") || segment == QLatin1String("."))
            return false;
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QFileInfo info(QDir(folder).filePath(key));
    const QString target = info.canonicalFilePath();
    if (root.isEmpty() || !info.isFile() || !target.startsWith(root + QLatin1Char('/')))
        return false;
    QFile file(target);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *body = file.readAll();
    return true;
}

std::string Std(const QByteArray& bytes)
{
    return std::string(bytes.constData(), size_t(bytes.size()));
}

} // namespace

struct TestHttpServer::Private
{
    httplib::Server server;
    std::thread thread;
    std::future<void> finished;
    quint16 port = 0;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    QString folder;
    QHash<QString, Answer> answers;
    QList<Request> requests;
    int holdFrom = -1;       // requests from this index on wait; -1: none
    QSet<QString> heldPaths; // requests for these wait too
    int handled = 0;         // requests that reached handle()
    int waiting = 0;         // requests in a hold

    // Waits up to ms; false once the server is shutting down.
    bool pause(int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return !wake.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)),
                              [this] { return stopping; });
    }

    void record(const httplib::Request& req)
    {
        Request request;
        request.method = QByteArray::fromStdString(req.method);
        request.target = QByteArray::fromStdString(req.target);
        request.clientPort = quint16(req.remote_port);
        for (const auto& header : req.headers)
            request.headers.append({QByteArray::fromStdString(header.first),
                                    QByteArray::fromStdString(header.second)});
        std::lock_guard<std::mutex> lock(mutex);
        requests.append(request);
    }

    void handle(const httplib::Request& req, httplib::Response& res);
    void answerStall(const httplib::Request& req, httplib::Response& res, qint64 length);
};

void TestHttpServer::Private::handle(const httplib::Request& req, httplib::Response& res)
{
    const QString key = KeyOf(req.path);
    Answer answer;
    bool known = false;
    QString root;
    {
        std::unique_lock<std::mutex> lock(mutex);
        const bool byCount = holdFrom >= 0 && handled++ >= holdFrom;
        if (byCount || heldPaths.contains(key)) {
            ++waiting;
            wake.wait(lock, [&] { return stopping || (holdFrom < 0 && !heldPaths.contains(key)); });
            --waiting;
            if (stopping) {
                res.status = 503;
                return;
            }
        }
        known = answers.contains(key);
        if (known)
            answer = answers.value(key);
        root = folder;
    }
    if (!known) {
        if (!ReadInside(root, key, &answer.body)) {
            res.status = 404;
            res.set_content("Not Found", kContentType);
            return;
        }
    }

    const auto body = std::make_shared<QByteArray>(answer.body);
    switch (answer.kind) {
    case Answer::File:
        // A Range gets 206 with the piece the library cuts out, as real
        // servers answer; 200 would announce a whole file.
        res.status = req.ranges.empty() ? 200 : 206;
        res.set_content(Std(answer.body), kContentType);
        break;
    case Answer::AlteredRanges: {
        QByteArray altered = answer.body;
        if (!req.ranges.empty()) {
            for (char& c : altered)
                c = char(c ^ 0x5a);
        }
        res.status = req.ranges.empty() ? 200 : 206;
        res.set_content(Std(altered), kContentType);
        break;
    }
    case Answer::Status:
        res.status = answer.status;
        res.set_content(Std(answer.body), kContentType);
        break;
    case Answer::Redirect:
        res.set_redirect(Std(answer.location), answer.status);
        break;
    case Answer::Cut: {
        const qint64 cut = std::clamp<qint64>(answer.count, 0, body->size());
        res.set_content_provider(size_t(body->size()), kContentType,
                                 [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (qint64(offset) >= cut)
                                         return false; // drops the connection
                                     return sink.write(body->constData() + offset,
                                                       size_t(cut - qint64(offset)));
                                 });
        res.set_header("Connection", "close");
        break;
    }
    case Answer::Pieces: {
        const int piece = std::max(answer.pieceSize, 1);
        const int delay = answer.delayMs;
        // The library answers a Range request itself from the provider
        // below, asking it from the range's first byte on.
        if (!answer.etag.isEmpty())
            res.set_header("ETag", Std(answer.etag));
        const size_t slowFrom = size_t(std::max<qint64>(answer.count, 0));
        res.set_content_provider(size_t(body->size()), kContentType,
                                 [this, body, piece, delay, slowFrom](size_t offset, size_t length,
                                                                      httplib::DataSink& sink) {
                                     if (offset >= slowFrom && !pause(delay))
                                         return false;
                                     // Never past the range asked for.
                                     const size_t n = std::min(size_t(piece), length);
                                     return sink.write(body->constData() + offset, n);
                                 });
        break;
    }
    case Answer::NoLength:
        // The end of the body is the end of the connection: once all is
        // written, the failing call makes the library drop it.
        res.set_content_provider(kContentType, [body](size_t offset, httplib::DataSink& sink) {
            return offset < size_t(body->size()) &&
                   sink.write(body->constData() + offset, size_t(body->size()) - offset);
        });
        res.set_header("Connection", "close");
        break;
    case Answer::Stall:
        answerStall(req, res, answer.count);
        break;
    case Answer::Validated:
        res.set_header("ETag", Std(answer.etag));
        res.set_header("Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT");
        if (req.get_header_value("If-None-Match") == Std(answer.etag)) {
            res.status = 304;
        } else {
            res.status = 200;
            res.set_content(Std(answer.body), kContentType);
        }
        break;
    case Answer::Close:
        for (int fd : ServerSockets(port, req.remote_port))
            ::shutdown(fd, SHUT_RDWR);
        res.status = 500; // never reaches the client
        break;
    }
}

void TestHttpServer::Private::answerStall(const httplib::Request& req, httplib::Response& res,
                                          qint64 length)
{
    const QList<int> sockets = ServerSockets(port, req.remote_port);
    const int fd = sockets.isEmpty() ? -1 : sockets.first();
    // Holds the worker until the client leaves or the server stops; either
    // way the connection is then dropped without a byte of body.
    auto hold = [this, fd]() {
        while (pause(20))
            if (fd >= 0 && PeerClosed(fd))
                break;
        return false;
    };
    res.set_header("Connection", "close");
    if (length > 0)
        res.set_content_provider(size_t(length), kContentType,
                                 [hold](size_t, size_t, httplib::DataSink&) { return hold(); });
    else
        res.set_content_provider(kContentType,
                                 [hold](size_t, httplib::DataSink&) { return hold(); });
}

QByteArray TestHttpServer::Request::header(const QByteArray& name) const
{
    for (const auto& header : headers)
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    return {};
}

TestHttpServer::TestHttpServer() : TestHttpServer(0) {}

TestHttpServer::TestHttpServer(quint16 wantedPort) : d(std::make_unique<Private>())
{
    // Idle keep-alive connections each hold a worker; enough workers keep
    // a few clients from queueing behind each other.
    d->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    d->server.set_tcp_nodelay(true);
    d->server.set_keep_alive_timeout(2);
    d->server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        d->record(req);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    d->server.Get(
        ".*", [this](const httplib::Request& req, httplib::Response& res) { d->handle(req, res); });

    // The socket listens once bound, so clients may connect at once; the
    // thread only starts accepting them.
    const int port = wantedPort == 0
                         ? d->server.bind_to_any_port("127.0.0.1")
                         : (d->server.bind_to_port("127.0.0.1", wantedPort) ? int(wantedPort) : -1);
    if (port <= 0)
        qFatal("TestHttpServer: cannot listen on 127.0.0.1");
    d->port = quint16(port);
    std::packaged_task<void()> task([this] { d->server.listen_after_bind(); });
    d->finished = task.get_future();
    d->thread = std::thread(std::move(task));
    // stop() only takes effect once the accept loop runs; a server destroyed
    // before that would wait forever in the destructor.
    while (!d->server.is_running() &&
           d->finished.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
}

TestHttpServer::~TestHttpServer()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->stopping = true;
    }
    d->wake.notify_all();
    d->server.stop();
    // Open connections (idle keep-alive ones too) would hold the workers
    // until their time-outs; cutting them lets the workers end now.
    do {
        for (int fd : ServerSockets(d->port, 0))
            ::shutdown(fd, SHUT_RDWR);
    } while (d->finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
    d->thread.join();
}

quint16 TestHttpServer::port() const
{
    return d->port;
}

QString TestHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(d->port);
}

void TestHttpServer::serveFolder(const QString& folder)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->folder = folder;
}

namespace {
Answer Make(Answer::Kind kind, const QByteArray& body = {})
{
    Answer answer;
    answer.kind = kind;
    answer.body = body;
    return answer;
}
} // namespace

void TestHttpServer::setFile(const QString& path, const QByteArray& body)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->answers.insert(path, Make(Answer::File, body));
}

void TestHttpServer::setStatus(const QString& path, int status, const QByteArray& body)
{
    Answer answer = Make(Answer::Status, body);
    answer.status = status;
    std::lock_guard<std::mutex> lock(d->mutex);
    d->answers.insert(path, answer);
}

void TestHttpServer::setCutAfter(const QString& path, const QByteArray& body, qint64 bytes)
{
    Answer answer = Make(Answer::Cut, body);
    answer.count = bytes;
    std::lock_guard<std::mutex> lock(d->mutex);
    d->answers.insert(path, answer);
}

void TestHttpServer::setRedirect(const QString& path, const QString& location, int status)
{
    Answer answer = Make(Answer::Redirect);
    answer.location = location.toUtf8();
    answer.status = status;
    std::lock_guard<std::mutex> lock(d->mutex);
    d->answers.insert(path, answer);
}

void TestHttpServer::setPieces(const QString& path, const QByteArray& body, int pieceSize,
                               int delayMs, const QByteArray& etag, qint64 slowFrom)
{
    Answer answer = Make(Answer::Pieces, body);
    answer.etag = etag;
    answer.count = slowFrom;
    answer.pieceSize = pieceSize;
    answer.delayMs = delayMs;
    std::lock_guard<std::mutex> lock(d->mutex);
    d->answers.insert(path, answer);
}

void TestHttpServer::setRangesAltered(const QString& path, const QByteArray& body)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->answers.insert(path, Make(Answer::AlteredRanges, body));
}

void TestHttpServer::setNoContentLength(const QString& path, const QByteArray& body)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->answers.insert(path, Make(Answer::NoLength, body));
}

void TestHttpServer::setStall(const QString& path, qint64 announcedLength)
{
    Answer answer = Make(Answer::Stall);
    answer.count = announcedLength;
    std::lock_guard<std::mutex> lock(d->mutex);
    d->answers.insert(path, answer);
}

void TestHttpServer::setValidated(const QString& path, const QByteArray& body,
                                  const QByteArray& etag)
{
    Answer answer = Make(Answer::Validated);
    answer.body = body;
    answer.etag = etag;
    std::lock_guard<std::mutex> lock(d->mutex);
    d->answers.insert(path, answer);
}

void TestHttpServer::setCloseAtOnce(const QString& path)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->answers.insert(path, Make(Answer::Close));
}

void TestHttpServer::holdAfter(int answered)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->holdFrom = answered;
    d->handled = 0;
}

void TestHttpServer::holdPath(const QString& path)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->heldPaths.insert(path);
}

void TestHttpServer::release()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->holdFrom = -1;
        d->heldPaths.clear();
    }
    d->wake.notify_all();
}

int TestHttpServer::heldCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->waiting;
}

QList<TestHttpServer::Request> TestHttpServer::requests() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->requests;
}

int TestHttpServer::requestCount(const QString& path) const
{
    const QByteArray target = "/" + path.toUtf8();
    std::lock_guard<std::mutex> lock(d->mutex);
    return int(std::count_if(d->requests.begin(), d->requests.end(),
                             [&](const Request& request) { return request.target == target; }));
}

void TestHttpServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->requests.clear();
}

quint16 ClosedPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        qFatal("cannot find a free port");
    return server.serverPort();
}
