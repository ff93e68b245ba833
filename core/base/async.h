#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>
#include <type_traits>
#include <utility>

// The two ways work leaves the GUI thread.
//
// One-shot work (read a library, check a download, build the lists) runs
// with Async::Run on Qt's global thread pool; its result comes back to the
// object that asked, in that object's thread, through a QFutureWatcher
// that is the object's child, so no result ever reaches an object that is
// gone. The work itself gets copies and shared state, never `this`.
//
// A worker that lives as long as a run (the download engine, with its
// network managers and timers) gets a thread of its own through
// Async::Thread, whose deleter quits the thread's event loop and waits.
namespace Async {

// Runs work() on the global pool; when it has ended, done(result) is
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
    QFuture<Result> future = QtConcurrent::run(std::forward<Work>(work));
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
