// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

namespace orra::relay
{
// Tells systemd (Type=notify) how the relay is: "READY=1", "RELOADING=1",
// "STOPPING=1", "STATUS=...". Does nothing when systemd did not start it.
void notifyService (const char* state);

// The signals the relay answers (SIGHUP reloads, SIGINT and SIGTERM stop)
// are taken on the control loop's thread alone. Blocked first, before any
// other thread starts, every thread made after inherits the block; the
// control loop unblocks them for itself once its handlers wait. A signal
// left to whichever thread the kernel picks may land on one blocked in a
// call that does not return for it (a thread waiting for packets), which
// under ThreadSanitizer holds it back until that call returns.
void blockServiceSignals();
void unblockServiceSignals();
} // namespace orra::relay
