// SPDX-License-Identifier: AGPL-3.0-or-later
#include "service/Service.h"

#include <systemd/sd-daemon.h>

#include <pthread.h>
#include <csignal>

namespace orra::relay
{
void notifyService (const char* state)
{
    // Without NOTIFY_SOCKET in the environment sd_notify returns 0 at once.
    sd_notify (0, state);
}

namespace
{
void maskServiceSignals (int how)
{
    sigset_t signals;
    sigemptyset (&signals);
    sigaddset (&signals, SIGHUP);
    sigaddset (&signals, SIGINT);
    sigaddset (&signals, SIGTERM);
    pthread_sigmask (how, &signals, nullptr);
}
} // namespace

void blockServiceSignals() { maskServiceSignals (SIG_BLOCK); }
void unblockServiceSignals() { maskServiceSignals (SIG_UNBLOCK); }
} // namespace orra::relay
