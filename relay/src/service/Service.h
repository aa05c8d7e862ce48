// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

namespace orra::relay
{
// Tells systemd (Type=notify) how the relay is: "READY=1", "RELOADING=1",
// "STOPPING=1", "STATUS=...". Does nothing when systemd did not start it.
void notifyService (const char* state);
} // namespace orra::relay
