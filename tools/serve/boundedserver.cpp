#include "boundedserver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Starts a thread whenever a connection arrives and none is free, up to
// maxThreads; beyond that, connections wait for a thread in order. The
// library's own pool has a handful of threads, which a few slow clients
// can occupy completely.
class GrowingPool : public httplib::TaskQueue
{
public:
    explicit GrowingPool(size_t maxThreads) : limit(maxThreads) {}

    void enqueue(std::function<void()> fn) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        jobs.push_back(std::move(fn));
        // A thread counts as idle until it has woken and taken a job, so
        // waiting jobs beyond the idle threads need new threads.
        if (jobs.size() > idle && threads.size() < limit)
            threads.emplace_back([this] { work(); });
        else
            wake.notify_one();
    }

    void shutdown() override
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& thread : threads)
            thread.join();
    }

private:
    void work()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            ++idle;
            wake.wait(lock, [this] { return stopping || !jobs.empty(); });
            --idle;
            if (jobs.empty())
                return; // stopping, and every connection was handled
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const size_t limit;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    size_t idle = 0;
    bool stopping = false;
};

} // namespace

BoundedServer::BoundedServer(const ConnectionLimits& connectionLimits, size_t maxConnections)
    : limits(connectionLimits), busyAbove(maxConnections / 2)
{
    new_task_queue = [maxConnections] { return new GrowingPool(maxConnections); };
    // What the library announces in its Keep-Alive header.
    set_keep_alive_max_count(size_t(limits.requestsPerConnection));
    set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(limits.idleTimeout).count());
}

void BoundedServer::widenBacklog()
{
    // Listening again on a listening socket only changes its backlog.
    ::listen(svr_sock_, SOMAXCONN);
}

bool BoundedServer::process_and_close_socket(socket_t sock)
{
    ++open;
    ConnectionStream stream(sock, limits, svr_sock_);
    bool ok = false;
    for (int served = 0; served < limits.requestsPerConnection; ++served) {
        // When many connections are open, idle ones give their thread back
        // sooner.
        const auto wait = open > busyAbove
                              ? std::min(limits.idleTimeout, std::chrono::milliseconds(1000))
                              : limits.idleTimeout;
        if (!stream.waitForRequest(wait))
            break;
        stream.startHead();
        bool closed = false;
        const bool last = served + 1 == limits.requestsPerConnection;
        ok = process_request(stream, last, closed, [&stream, &closed](httplib::Request& request) {
            stream.endHead();
            // Ranges are the file responder's (see kRangeHeader); none
            // may be applied a second time.
            request.ranges.clear();
            // A request with a body is never read past its head; what
            // follows cannot be taken for the next request.
            if ((request.method != "GET" && request.method != "HEAD") ||
                request.has_header("Content-Length") || request.has_header("Transfer-Encoding"))
                closed = true;
        });
        if (!ok || closed || stream.mustClose())
            break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    --open;
    return ok;
}
