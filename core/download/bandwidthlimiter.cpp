#include "download/bandwidthlimiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

// The bucket holds this much of a second of the rate. Enough that readers
// woken late on a busy machine still find their turn's bytes rather than a
// bucket that spilled over meanwhile; little enough that a burst after a
// pause stays within 2% of a 10-second average.
constexpr double kBucketSeconds = 0.2;
// And at least this many bytes, so a low cap still reads in pieces a
// network layer would send anyway.
constexpr double kMinBucketBytes = 16 * 1024;
// The smallest share a reader is granted at once, however many share the
// budget.
constexpr double kMinShareBytes = 1024;

qint64 SteadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

BandwidthLimiter::BandwidthLimiter(Clock source) : clock(source ? std::move(source) : SteadyNs)
{
    last = clock();
}

BandwidthLimiter& BandwidthLimiter::Shared()
{
    static BandwidthLimiter shared;
    return shared;
}

double BandwidthLimiter::capacity() const
{
    return std::max(double(bytesPerSecond) * kBucketSeconds, kMinBucketBytes);
}

void BandwidthLimiter::refill(qint64 now)
{
    if (now > last && bytesPerSecond > 0)
        tokens = std::min(capacity(), tokens + double(bytesPerSecond) * double(now - last) / 1e9);
    last = std::max(last, now);
}

void BandwidthLimiter::setRate(quint64 rate)
{
    const std::lock_guard<std::mutex> lock(mutex);
    // What the old rate earned until now is kept; the new one counts from
    // here, and a bucket fuller than the new rate allows is cut down.
    refill(clock());
    bytesPerSecond = rate;
    tokens = std::min(tokens, capacity());
}

quint64 BandwidthLimiter::rate() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return bytesPerSecond;
}

int BandwidthLimiter::join()
{
    const std::lock_guard<std::mutex> lock(mutex);
    ++readers;
    return ++lastId;
}

void BandwidthLimiter::leave(int reader)
{
    const std::lock_guard<std::mutex> lock(mutex);
    readers = std::max(0, readers - 1);
    waiting.erase(std::remove(waiting.begin(), waiting.end(), reader), waiting.end());
}

BandwidthLimiter::Grant BandwidthLimiter::take(int reader, qint64 wanted)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (bytesPerSecond == 0 || wanted <= 0) {
        waiting.clear();
        return {std::max<qint64>(wanted, 0), 0};
    }
    refill(clock());
    // Half the bucket is shared out: a reader woken a little late finds
    // its share waiting rather than the bucket spilling over.
    const double share = std::max(capacity() / 2 / std::max(readers, 1), kMinShareBytes);
    const double want = std::min(double(wanted), share);
    const auto place = std::find(waiting.begin(), waiting.end(), reader);
    const bool turn = waiting.empty() || place == waiting.begin();
    if (tokens >= want && (turn || tokens >= capacity())) {
        const qint64 granted = qint64(want);
        tokens -= double(granted);
        if (place != waiting.end())
            waiting.erase(place);
        return {granted, 0};
    }
    // In line: the wait covers the shares of those before it.
    const auto ahead = place - waiting.begin();
    if (place == waiting.end())
        waiting.push_back(reader);
    const double needed = share * double(ahead) + want - tokens;
    const double ms = std::ceil(needed * 1000.0 / double(bytesPerSecond));
    return {0, int(std::clamp(ms, 1.0, double(kMaxWaitMs)))};
}
