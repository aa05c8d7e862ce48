// SPDX-License-Identifier: AGPL-3.0-or-later
#include "service/Service.h"

#include <systemd/sd-daemon.h>

#include <sys/signalfd.h>

#include <pthread.h>
#include <csignal>

namespace orra::relay
{
// Passes state strings to systemd and turns the three service signals into a readable descriptor.
// Blocking and signalfd build their set in one place, so the two cannot differ.
void notifyService (const char* state)
{
    // Without NOTIFY_SOCKET in the environment sd_notify returns 0 at once.
    sd_notify (0, state);
}

namespace
{
sigset_t serviceSignals()
{
    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, SIGHUP);
    sigaddset (&signals, SIGINT);
    sigaddset (&signals, SIGTERM);
    return signals;
}
} // namespace

void blockServiceSignals()
{
    const sigset_t signals = serviceSignals();
    pthread_sigmask (SIG_BLOCK, &signals, nullptr);
}

int openServiceSignals()
{
    // Blocked before the descriptor exists: a signal left unblocked would take its default action,
    // which ends the process.
    blockServiceSignals();
    const sigset_t signals = serviceSignals();
    return signalfd (-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
}
} // namespace orra::relay
