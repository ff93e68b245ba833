#pragma once

#include "library/transferpace.h"

#include <QtGlobal>

// The defaults of a download run and the bound of its connections, in one
// place: the run's settings and each transfer's options start from these.
namespace RunDefaults {

inline constexpr int kPort = 80;
inline constexpr int kConnections = 8; // connections to a server at once
inline constexpr int kMaxConnections = 16;
// Each request waits a round trip for its first byte, and a file of a few
// KiB is over long before the next round trip: one request at a time
// leaves a connection idle most of the time on a far link. So small files
// are sent several to a connection (HTTP/1.1 pipelining): the one being
// answered and two behind it. Two, not more: the network layer only adds
// requests to a connection that has at most one waiting, so a third
// would open a connection of its own instead.
inline constexpr int kRequestsPerConnection = 3;
// Files up to this size are small: one sent behind another delays it
// little. A larger one has a connection of its own.
inline constexpr quint64 kSmallFileBytes = quint64(512) << 10;
// A file with a chunk index and at least this size is fetched as its
// chunks (ranges of its object, several at once) even when nothing on the
// disk can be reused: one connection is often held to a rate of its own by
// the server or the path.
inline constexpr quint64 kParallelFromBytes = quint64(8) << 20;
// A file whose manifest row gives no size, and a file put together from
// its chunks, may not be larger than this (64 GiB).
inline constexpr quint64 kMaxFileBytes = quint64(64) << 30;

// The count of files a run keeps in flight for a setting of connections.
inline int BoundConnections(int connections)
{
    return qBound(1, connections, kMaxConnections);
}

// How a run's requests are tried again: the one rule for whole files,
// chunk indexes and chunks. It travels whole with the run's settings.
struct RetryPolicy
{
    int attempts = 3;    // tries for a transient failure, the first included
    int backoffMs = 500; // pause before the second try, doubled for each further one
    int stallMs = 30000; // one server: the window of the stall rule (TransferPace)
    int failoverStallMs = TransferPace::kFailoverWindowMs; // the same with several servers
    qint64 floorBytesPerSecond = TransferPace::kFloorBytesPerSecond;

    // The stall rule for a transfer with one server or with several.
    TransferPace pace(bool failover) const
    {
        TransferPace rule;
        rule.windowMs = failover ? failoverStallMs : stallMs;
        rule.floorBytesPerSecond = floorBytesPerSecond;
        return rule;
    }
    // The pause before try number attempt + 1.
    int backoffAfter(int attempt) const { return backoffMs << qBound(0, attempt - 1, 16); }
};

} // namespace RunDefaults
