/*
 * Carries one connection's bytes between the socket and the HTTP library, with a time limit on
 * each wait and a budget on each request head. BoundedServer calls waitForRequest() and then
 * startHead() for each request, and the library reads and writes through the overrides. Input
 * passes through one buffer, whose unread bytes lie from begin to end and may already belong to
 * the next request. A timeout, a closed connection or an exceeded budget during a read or write
 * sets failed, after which further reads are refused.
 */
#include "connectionstream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

namespace {

// The longest single poll, and so about the longest time before a wait notices that the listening
// socket is gone.
const std::chrono::milliseconds kSlice(200);

// Numeric flags keep this from asking a name server, which could block. On failure ip and port
// stay as they were.
void addressOf(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port)
{
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

} // namespace

ConnectionStream::ConnectionStream(int socket, const ConnectionLimits& connectionLimits,
                                   const std::atomic<socket_t>& listeningSocket)
    : fd(socket), limits(connectionLimits), listening(listeningSocket)
{
}

// Waits in slices: for a deadline 500 ms away it polls for about 200, 200 and 100 ms. False means
// the deadline passed, polling failed or the server stopped listening. A signal only starts the
// next slice, and the deadline stays put.
bool ConnectionStream::waitFor(short events, Clock::time_point deadline) const
{
    for (;;) {
        if (listening == INVALID_SOCKET)
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min(left, kSlice).count()));
        if (ready > 0)
            return true; // errors and hang-ups show up in the next read or write
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Within a head, each read has the usual timeout but never goes past the head's own deadline, so a
// client sending a byte at a time cannot stretch it.
ConnectionStream::Clock::time_point ConnectionStream::readDeadline() const
{
    const Clock::time_point byTimeout = Clock::now() + limits.readTimeout;
    return inHead ? std::min(byTimeout, headDeadline) : byTimeout;
}

bool ConnectionStream::waitForRequest(std::chrono::milliseconds wait)
{
    if (failed)
        return false;
    if (begin < end)
        return true; // the next request arrived with the last one
    return waitFor(POLLIN, Clock::now() + wait);
}

// Must run before each request's head is read: it resets the counts and starts the head's clock,
// which would otherwise go on from the request before.
void ConnectionStream::startHead()
{
    inHead = true;
    atLineStart = true;
    headBytes = 0;
    headLines = 0;
    headDeadline = Clock::now() + limits.headTime;
}

// Buffered bytes count as readable without asking the socket, since poll() knows nothing of what
// has already been taken from it.
bool ConnectionStream::is_readable() const
{
    return begin < end || waitFor(POLLIN, readDeadline());
}

bool ConnectionStream::is_writable() const
{
    return waitFor(POLLOUT, Clock::now() + limits.writeTimeout);
}

// Adds bytes to the buffer, keeping those not yet read. They are moved to the front first, so the
// free room is in one piece behind them.
ssize_t ConnectionStream::receive()
{
    if (begin > 0) {
        std::memmove(buffer, buffer + begin, end - begin);
        end -= begin;
        begin = 0;
    }
    if (!waitFor(POLLIN, readDeadline())) {
        failed = true;
        return -1;
    }
    ssize_t got;
    do {
        got = ::recv(fd, buffer + end, sizeof buffer - end, 0);
    } while (got < 0 && errno == EINTR);
    // Zero means the client closed its side. It is passed on as zero this once; later reads return
    // -1 because failed is set.
    if (got <= 0) {
        failed = true;
        return got;
    }
    end += static_cast<size_t>(got);
    return got;
}

ssize_t ConnectionStream::read(char* ptr, size_t size)
{
    if (failed)
        return -1;
    if (begin == end) {
        const ssize_t got = receive();
        if (got <= 0)
            return got;
    }
    if (inHead && atLineStart) {
        // A header line's name arrives whole before it is looked at (a
        // few bytes at most: a line ends sooner, or the name is there).
        static const char range[] = "range:";
        const size_t nameLength = sizeof range - 1;
        // The line's end also stops the wait: the blank line closing a head is only two bytes, and
        // waiting for six would hold up a finished request until the deadline.
        while (end - begin < nameLength && !std::memchr(buffer + begin, '\n', end - begin)) {
            const ssize_t got = receive();
            if (got <= 0)
                return got;
        }
        // Renames the header in the buffer, in any letter case, so the library does not see it as
        // a range. Five bytes are replaced and the colon stays, so the line keeps its length and
        // kRangeHeader must have at least five characters.
        if (end - begin >= nameLength && strncasecmp(buffer + begin, range, nameLength) == 0)
            std::memcpy(buffer + begin, kRangeHeader, nameLength - 1);
    }
    size_t count = std::min(size, end - begin);
    if (inHead) {
        // Counted as the library takes the bytes, so the budget is exact
        // however the reads are cut.
        if (headBytes + count > limits.headBytes) {
            failed = true;
            return -1;
        }
        // A read within the head hands over one line at most, so the next line starts a new call
        // and its name is checked too. A line cut short by size leaves atLineStart false until its
        // end is read.
        const char* newline = static_cast<const char*>(std::memchr(buffer + begin, '\n', count));
        atLineStart = newline != nullptr;
        if (newline) {
            count = static_cast<size_t>(newline - (buffer + begin)) + 1;
            if (++headLines > limits.headLines) {
                failed = true;
                return -1;
            }
        }
        headBytes += count;
    }
    std::memcpy(ptr, buffer + begin, count);
    begin += count;
    return static_cast<ssize_t>(count);
}

// Sends all of ptr or fails. The timeout starts anew for each wait, so it limits a stall, not the
// whole transfer. MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that
// would end the process.
ssize_t ConnectionStream::write(const char* ptr, size_t size)
{
    size_t sent = 0;
    while (sent < size) {
        if (!waitFor(POLLOUT, Clock::now() + limits.writeTimeout)) {
            failed = true;
            return -1;
        }
        const ssize_t done = ::send(fd, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (done < 0) {
            // The socket can be full again despite the poll; the loop then waits once more with
            // nothing lost, as sent has not moved.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            failed = true;
            return -1;
        }
        sent += static_cast<size_t>(done);
    }
    return static_cast<ssize_t>(sent);
}

// If the client is already gone, getpeername() fails and ip and port are left unchanged.
void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        addressOf(address, length, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        addressOf(address, length, ip, port);
}
