// SPDX-License-Identifier: MIT
#include "TerminationSignals.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::array<int, 3> handledSignals{SIGTERM, SIGINT, SIGHUP};

/// The pipe the handler writes into: [0] read by the notifier, [1] written by the handler.
int signalPipe[2] = {-1, -1};
/// The actions before ours, put back afterwards; `handled[i]` when ours is in place for signal i.
struct sigaction previous[handledSignals.size()];
bool handled[handledSignals.size()] = {};

extern "C" void onTerminationSignal(int signalNumber)
{
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Non-blocking: a full pipe already holds a request.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
    if (signalPipe[0] >= 0 || ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (signalPipe[0] < 0)
            qWarning("TerminationSignals: no pipe for the signal handler: %s", std::strerror(errno));
        return;
    }
    m_notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPipe);

    for (size_t i = 0; i < handledSignals.size(); ++i) {
        struct sigaction current {};
        if (::sigaction(handledSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        handled[i] = ::sigaction(handledSignals[i], &action, &previous[i]) == 0;
    }
}

TerminationSignals::~TerminationSignals()
{
    if (!m_notifier)
        return;
    restoreActions();
    delete m_notifier;
    m_notifier = nullptr;
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

void TerminationSignals::restoreActions()
{
    if (std::exchange(m_restored, true))
        return;
    for (size_t i = 0; i < handledSignals.size(); ++i) {
        if (std::exchange(handled[i], false))
            ::sigaction(handledSignals[i], &previous[i], nullptr);
    }
}

void TerminationSignals::readPipe()
{
    unsigned char byte = 0;
    int received = 0;
    while (::read(signalPipe[0], &byte, 1) == 1)
        received = byte;
    if (!received || m_restored)
        return;
    // A second signal now takes its usual course.
    restoreActions();
    Q_EMIT terminationRequested(received);
}
