#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>
#include <type_traits>
#include <utility>

// The two ways work leaves the GUI thread.
//
// One-shot work (read a library, check a download, build the lists) runs
// with Async::Run on the project's pool (Async::Pool); its result comes back to the
// object that asked, in that object's thread, through a QFutureWatcher
// that is the object's child, so no result ever reaches an object that is
// gone. The work itself gets copies and shared state, never `this`.
//
// A worker that lives as long as a run (the download engine, with its
// network managers and timers) gets a thread of its own through
// Async::Thread, whose deleter quits the thread's event loop and waits.
namespace Async {
// The pool all of our own work runs on, one thread a core. Never Qt's
// global pool: Qt paints with that one (the raster engine and image
// conversions hand their parts to it while the GUI thread waits), so
// hashing a game there held the window still until a file was done.
inline QThreadPool* Pool()
{
    static QThreadPool pool;
    return &pool;
}

// The drain point at exit: work not yet started is dropped and the work
// under way is waited for, before the application object goes (work may
// use what it owns: the event dispatcher its results are posted to, the
// SQL drivers, the log). Called once by main, after the window has gone
// (so nothing starts new work); nothing on the GUI thread waits for pool
// work before that.
inline void Drain()
{
    Pool()->clear();
    Pool()->waitForDone();
}

// Runs work() on Pool(); when it has ended, done(result) is
// called in context's thread unless context was destroyed first (done(),
// without an argument, for work that returns nothing). The future may be
// waited for (for example by a destructor whose object the work's shared
// state outlives).
template <typename Work, typename Done> auto Run(QObject* context, Work&& work, Done&& done)
{
    using Result = std::invoke_result_t<std::decay_t<Work>>;
    auto* watcher = new QFutureWatcher<Result>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context,
                     [watcher, finish = std::forward<Done>(done)]() mutable {
                         if constexpr (std::is_void_v<Result>)
                             finish();
                         else
                             finish(watcher->future().result());
                         watcher->deleteLater();
                     });
    QFuture<Result> future = QtConcurrent::run(Pool(), std::forward<Work>(work));
    watcher->setFuture(future);
    return future;
}

struct QuitAndWait
{
    void operator()(QThread* thread) const
    {
        if (!thread)
            return;
        thread->quit();
        thread->wait();
        delete thread;
    }
};

// A started thread with an event loop, named for debuggers; destroying the
// pointer ends its loop and waits for it.
using Thread = std::unique_ptr<QThread, QuitAndWait>;

inline Thread StartThread(const QString& name)
{
    Thread thread(new QThread);
    thread->setObjectName(name);
    thread->start();
    return thread;
}

} // namespace Async
