#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>

// Limits on what one connection may cost the server. A client that sends
// its request slowly, never finishes it, sends endless header lines or
// keeps an idle connection open holds one thread and a few kilobytes for a
// bounded time, and then the connection is closed.
struct ConnectionLimits
{
    size_t headBytes = 16 * 1024; // request line and header lines together
    size_t headLines = 100;       // lines of one request head, the request line included
    std::chrono::milliseconds headTime{10000};     // from the first byte of a request to its end
    std::chrono::milliseconds readTimeout{5000};   // without a byte while a request arrives
    std::chrono::milliseconds idleTimeout{5000};   // waiting for the next request
    std::chrono::milliseconds writeTimeout{30000}; // without the client taking a byte
    int requestsPerConnection = 100;
};

// The name a request's Range header reaches the HTTP library under. The
// library would answer a Range it cannot read (another unit, bad syntax)
// with 416 and apply the ones it can read without clamping them to the
// file; the RFC asks for the first to be ignored and the second clamped, so
// the file responder reads the header itself, under this name.
constexpr char kRangeHeader[] = "X-Rng";

// The socket of one connection as the HTTP library reads and writes it,
// enforcing ConnectionLimits on each request head. Reads stop (and the
// connection is to be closed) once a limit is passed, so an endless head
// never grows the server's memory. Every wait also ends soon after the
// server stops.
class ConnectionStream : public httplib::Stream
{
public:
    ConnectionStream(int socket, const ConnectionLimits& limits,
                     const std::atomic<socket_t>& listening);

    // Waits for the first byte of the next request; false when none came
    // within wait, the client closed the connection or the server stops.
    bool waitForRequest(std::chrono::milliseconds wait);
    // The head of a new request begins: its byte, line and time budget start.
    void startHead();
    // The head has been read completely; reads no longer count against it.
    void endHead() { inHead = false; }
    // A limit was passed or a wait timed out: close after this request.
    bool mustClose() const { return failed; }

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return fd; }

private:
    using Clock = std::chrono::steady_clock;
    // Polls for events until deadline, in short slices so a stopping
    // server is noticed.
    bool waitFor(short events, Clock::time_point deadline) const;
    Clock::time_point readDeadline() const;
    // Reads what the client sent next behind the buffered bytes; as recv,
    // with failed set when nothing came.
    ssize_t receive();

    int fd;
    ConnectionLimits limits;
    const std::atomic<socket_t>& listening;
    char buffer[4096];
    size_t begin = 0;
    size_t end = 0;
    bool inHead = false;
    bool atLineStart = false; // the next byte of the head begins a line
    bool failed = false;
    size_t headBytes = 0;
    size_t headLines = 0;
    Clock::time_point headDeadline;
};
