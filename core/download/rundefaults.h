#pragma once

#include "library/transferpace.h"

#include <QtGlobal>

// The defaults of a download run and the bound of its connections, in one
// place: the run's settings and each transfer's options start from these.
namespace RunDefaults {

inline constexpr int kPort = 80;
inline constexpr int kConnections = 8; // files in flight at once
inline constexpr int kMaxConnections = 16;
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
