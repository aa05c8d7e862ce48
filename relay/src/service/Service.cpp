// SPDX-License-Identifier: AGPL-3.0-or-later
#include "service/Service.h"

#include <systemd/sd-daemon.h>

namespace orra::relay
{
void notifyService (const char* state)
{
    // Without NOTIFY_SOCKET in the environment sd_notify returns 0 at once.
    sd_notify (0, state);
}
} // namespace orra::relay
