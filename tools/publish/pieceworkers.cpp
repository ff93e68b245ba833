/*
 * Feeds shared pieces to one queue and one thread per job, each job taking them in the order
 * added. A piece from take() returns to the pool when its last reference goes, so memory is free
 * for the next read once the slowest job drops it. Call start() for each job, then add() for each
 * piece, then finish().
 */
#include "pieceworkers.h"

#include "directwrite.h"

#include <cstdlib>
#include <new>

namespace {

// aligned_alloc takes only whole multiples of the alignment.
size_t WholeBlocks(qsizetype bytes)
{
    const size_t block = size_t(DirectWrite::kAlign);
    // Rounds up to at least one block: were kAlign 4096, 5000 would give 8192 and 0 would give
    // 4096.
    return (size_t(qMax<qsizetype>(bytes, 1)) + block - 1) / block * block;
}

} // namespace

Piece::Piece(qsizetype capacity)
    : bytes(static_cast<char*>(std::aligned_alloc(DirectWrite::kAlign, WholeBlocks(capacity)))),
      room(capacity)
{
    if (!bytes)
        throw std::bad_alloc();
}

Piece::~Piece()
{
    std::free(bytes);
}

PiecePool::~PiecePool()
{
    for (Piece* piece : spare)
        delete piece;
}

std::shared_ptr<Piece> PiecePool::take()
{
    Piece* piece = nullptr;
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (!spare.empty()) {
            piece = spare.back();
            spare.pop_back();
        }
    }
    if (!piece)
        piece = new Piece(pieceBytes);
    // Given back under the lock, so whoever takes it next sees every job's
    // reads of it finished.
    return std::shared_ptr<Piece>(piece, [this](Piece* used) {
        const std::lock_guard<std::mutex> hold(lock);
        spare.push_back(used);
    });
}

void PieceWorkers::start(Job job)
{
    auto worker = std::make_unique<Worker>();
    worker->job = std::move(job);
    Worker* running = worker.get();
    // The vector holds pointers, so this address stays good as it grows.
    worker->thread = std::thread([running] { running->run(); });
    workers.push_back(std::move(worker));
}

void PieceWorkers::add(const std::shared_ptr<const Piece>& piece)
{
    for (const auto& worker : workers) {
        std::unique_lock<std::mutex> hold(worker->lock);
        // Counts waiting pieces only; the one being worked on has already left the queue.
        worker->room.wait(hold, [&] { return worker->queue.size() < kQueued; });
        worker->queue.push_back(piece);
        worker->ready.notify_one();
    }
}

void PieceWorkers::finish()
{
    for (const auto& worker : workers) {
        {
            const std::lock_guard<std::mutex> hold(worker->lock);
            // Set under the lock, or the worker could miss it between testing its condition and
            // going to sleep.
            worker->ended = true;
        }
        worker->ready.notify_one();
    }
    for (const auto& worker : workers)
        if (worker->thread.joinable())
            worker->thread.join();
    workers.clear();
}

void PieceWorkers::Worker::run()
{
    for (;;) {
        std::shared_ptr<const Piece> piece;
        {
            std::unique_lock<std::mutex> hold(lock);
            ready.wait(hold, [this] { return ended || !queue.empty(); });
            // An ended worker still empties its queue first.
            if (queue.empty())
                return;
            piece = std::move(queue.front());
            queue.pop_front();
        }
        room.notify_one();
        // Runs unlocked, so add() can queue meanwhile.
        job(piece->view());
    }
}
