#pragma once

#include <QtGlobal>

// The defaults of a download run and the bound of its connections, in one
// place: the run's settings and each transfer's options start from these.
namespace RunDefaults {

inline constexpr int kPort = 80;
inline constexpr int kConnections = 8; // files in flight at once
inline constexpr int kMaxConnections = 16;
inline constexpr int kAttempts = 3;    // tries for a transient failure, the first included
inline constexpr int kBackoffMs = 500; // pause before the second try, doubled after
inline constexpr int kStallMs = 30000; // no byte for this long counts as a cut connection

// The count of files a run keeps in flight for a setting of connections.
inline int BoundConnections(int connections)
{
    return qBound(1, connections, kMaxConnections);
}

} // namespace RunDefaults
