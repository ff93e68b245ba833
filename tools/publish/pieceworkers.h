#pragma once

#include <QByteArrayView>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// One piece of a file as read, in memory aligned for direct writes
// (DirectWrite::kAlign): one read fills it, every job reads it, none
// changes it.
class Piece
{
public:
    explicit Piece(qsizetype capacity);
    ~Piece();
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;

    char* data() { return bytes; }
    qsizetype capacity() const { return room; }
    void setSize(qsizetype size) { used = size; }
    QByteArrayView view() const { return {bytes, used}; }

private:
    char* bytes;
    qsizetype room;
    qsizetype used = 0;
};

// Pieces of one size, used again once every job is done with them: a big
// file is read into the same few MiB from its first byte to its last.
// Outlives every piece it gave.
class PiecePool
{
public:
    explicit PiecePool(qsizetype bytesEach) : pieceBytes(bytesEach) {}
    ~PiecePool();
    PiecePool(const PiecePool&) = delete;
    PiecePool& operator=(const PiecePool&) = delete;

    std::shared_ptr<Piece> take();

private:
    const qsizetype pieceBytes;
    std::mutex lock;
    std::vector<Piece*> spare;
};

// Jobs that each take every piece of one file in order, each on a thread
// of its own: the writing, the MD5, the SHA-256, the chunk cutting of a
// big file. The reading thread hands each piece to every job; a piece is
// shared, never copied. A job that is kQueued pieces behind holds the
// reader, so memory stays at a few MiB whatever the file's size.
class PieceWorkers
{
public:
    using Job = std::function<void(QByteArrayView piece)>;

    PieceWorkers() = default;
    ~PieceWorkers() { finish(); }
    PieceWorkers(const PieceWorkers&) = delete;
    PieceWorkers& operator=(const PieceWorkers&) = delete;

    // Before the first add().
    void start(Job job);
    void add(const std::shared_ptr<const Piece>& piece);
    // Waits until every job has taken every piece fed.
    void finish();

private:
    static constexpr size_t kQueued = 8;

    struct Worker
    {
        Job job;
        std::mutex lock;
        std::condition_variable ready, room;
        std::deque<std::shared_ptr<const Piece>> queue;
        bool ended = false;
        std::thread thread;

        void run();
    };

    std::vector<std::unique_ptr<Worker>> workers;
};
