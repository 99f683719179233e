// SPDX-License-Identifier: MIT
#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

/// Work handed to another thread, so that the thread that starts it (the main thread, which
/// draws the screen) does not wait for it. The caller awaits the future (QCoro resumes it on
/// its own thread) or drops it; the work runs to its end either way.
namespace OffThread {

/// Runs `operation` on a thread of `pool`; the future carries its result, or the exception it
/// threw. `operation` is copied to that thread: it must own everything it reads.
template <typename Operation, typename Result = std::invoke_result_t<Operation &>>
QFuture<Result> run(QThreadPool &pool, Operation operation)
{
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    pool.start([promise, operation = std::move(operation)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>)
                operation();
            else
                promise->addResult(operation());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

/// Runs `operation` on a thread of Qt's global pool, for computations that would hold the
/// caller's thread (reading or writing a large document). The application waits for them
/// when it ends.
template <typename Operation>
auto compute(Operation operation)
{
    return run(*QThreadPool::globalInstance(), std::move(operation));
}

} // namespace OffThread
