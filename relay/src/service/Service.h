// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

namespace orra::relay
{
// Tells systemd (Type=notify) how the relay is: "READY=1", "RELOADING=1",
// "STOPPING=1", "STATUS=...". Does nothing when systemd did not start it.
void notifyService (const char* state);

// The signals the relay answers (SIGHUP reloads, SIGINT and SIGTERM stop)
// are read from a descriptor, not taken by a handler. Blocked before any
// thread starts, so that every thread inherits the block, they wait in the
// kernel until the control loop reads them. A handler would run on whichever
// thread the kernel picks, at whatever point that thread is; under
// ThreadSanitizer a signal that lands outside an intercepted call is held
// back until the thread next makes one, and one that came just as the
// control loop went to wait could be held there for good.
void blockServiceSignals();

// A signalfd that becomes readable with each of those signals (one
// signalfd_siginfo each); blocks them in the calling thread too. -1 with
// errno set on failure.
int openServiceSignals();
} // namespace orra::relay
