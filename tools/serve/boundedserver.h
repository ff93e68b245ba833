#pragma once

#include "connectionstream.h"

#include <httplib.h>

#include <atomic>

// The HTTP library's server with every connection held to
// ConnectionLimits, and a thread for each open connection (up to
// maxConnections), so that slow or idle clients never keep others waiting.
class BoundedServer : public httplib::Server
{
public:
    explicit BoundedServer(const ConnectionLimits& limits = ConnectionLimits(),
                           size_t maxConnections = 1024);

    // Call after binding: lets the system queue as many connections as it
    // allows until they are accepted. The library's queue of five
    // overflows as soon as a burst of clients meets a busy machine, and a
    // client whose connection was dropped waits a second or more to try
    // again.
    void widenBacklog();

private:
    bool process_and_close_socket(socket_t sock) override;

    ConnectionLimits limits;
    std::atomic<size_t> open{0};
    size_t busyAbove;
};
