// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

class QSocketNotifier;

/// SIGTERM (a desktop session ending its apps), SIGINT (Ctrl-C) and SIGHUP (the terminal gone),
/// turned into a signal of the event loop, so that the app ends as when its window is closed:
/// its event loop returns, the store's calls in flight end within their bound, the callback
/// route removes its socket and lock file, and the exit status is 0.
///
/// The handler only writes the signal's number into a pipe of its own (write() is
/// async-signal-safe); a QSocketNotifier on the pipe's other end reads it on the main thread.
/// A signal that arrives while the main thread is busy (the start waiting for the stored
/// session) waits in the pipe until the event loop runs. After the first, the three go back
/// to their default action: a second one ends the process at once. A signal ignored when
/// this is made (SIGINT for a shell's background job, SIGHUP under nohup) stays ignored.
///
/// One instance at a time, on the main thread, after the application object exists; its
/// destruction puts the previous actions back.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    /// Whether the handlers are in place (false when the pipe could not be made, or another
    /// instance has them).
    bool isActive() const { return m_notifier != nullptr; }

Q_SIGNALS:
    /// One of the three signals arrived (`signalNumber`); emitted once.
    void terminationRequested(int signalNumber);

private:
    void readPipe();
    void restoreActions();

    QSocketNotifier *m_notifier = nullptr;
    bool m_restored = false;
};
