// SPDX-License-Identifier: MIT
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QQuickWindow>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace BenchReport {

/// CLOCK_MONOTONIC in nanoseconds: the clock the launcher reads before it starts a process.
inline qint64 monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

/// One line on stdout, written at once (async-signal-safe write, usable on the render thread).
inline void writeLine(const QByteArray &line)
{
    const QByteArray out = line + '\n';
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, out.constData(), size_t(out.size()));
}

/// Prints "first-frame <ns> <extra>" when `window` has presented its first frame (frameSwapped,
/// on whichever thread renders), and quits the application then when `quit` is set.
inline void reportFirstFrame(QQuickWindow *window, bool quit, QByteArray extra = {})
{
    auto reported = std::make_shared<std::atomic_bool>(false);
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [reported, quit, extra] {
            if (reported->exchange(true))
                return;
            writeLine("first-frame " + QByteArray::number(monotonicNs()) + (extra.isEmpty() ? "" : " " + extra));
            if (quit)
                QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
}

} // namespace BenchReport
