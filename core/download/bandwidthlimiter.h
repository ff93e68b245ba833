#pragma once

#include <QtGlobal>

#include <deque>
#include <functional>
#include <mutex>

// The player's cap on download speed: one budget of bytes per second that
// every transfer of the launcher draws from, whatever thread it runs in and
// however many connections it uses. A token bucket: the budget fills at the
// rate, holds at most a fifth of a second of it (so a pause is not
// followed by a burst), and each read takes what it is granted from it.
// A transfer that is granted nothing leaves its bytes in the network
// layer's bounded buffer, so the server is held back by TCP itself rather
// than by anything the launcher stores.
//
// Readers that share the budget take turns: each is granted at most a fair
// share of the bucket at once, and one told to wait is served before any
// that asks after it, so a reader that just read cannot keep the others
// waiting by asking again at once.
// The rate may change at any time; reads in progress follow the new rate
// from their next grant on. A rate of 0 means no cap.
class BandwidthLimiter
{
public:
    // Monotonic nanoseconds; the default is the system's steady clock.
    using Clock = std::function<qint64()>;

    explicit BandwidthLimiter(Clock clock = Clock());
    BandwidthLimiter(const BandwidthLimiter&) = delete;
    BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

    // The launcher's one cap, shared by every download of the process.
    static BandwidthLimiter& Shared();

    // Bytes per second; 0: no cap.
    void setRate(quint64 bytesPerSecond);
    quint64 rate() const;

    // A reader that shares the budget, until it leaves; the id is its name
    // in take().
    int join();
    void leave(int reader);

    struct Grant
    {
        qint64 bytes = 0; // may be read now, at most what was asked for
        int waitMs = 0;   // when bytes is 0: ask again after this long
    };
    // Up to wanted bytes reader may read now. Nothing is granted until the
    // budget holds the reader's whole share (or all it asked for, when
    // less), so reads do not dwindle into a trickle of tiny ones; nor while
    // readers told to wait before it have not had their turn, unless the
    // bucket is full (the one whose turn it is came late).
    Grant take(int reader, qint64 wanted);

    // A reader told to wait is asked back at the latest after this long, so
    // a rate raised or removed meanwhile applies at once.
    static constexpr int kMaxWaitMs = 100;

private:
    double capacity() const;
    void refill(qint64 now);

    Clock clock;
    mutable std::mutex mutex;
    quint64 bytesPerSecond = 0;
    double tokens = 0;
    qint64 last = 0; // clock time the tokens were counted up to
    int readers = 0;
    int lastId = 0;
    std::deque<int> waiting; // readers told to wait, in their order
};
