// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <string>
#include <string_view>

namespace orra::relay
{
// What is wrong with a NATS server URL (nats://[user:password@]host[:port],
// or tls://...), said without its credentials; empty when it is usable.
std::string natsServerUrlProblem (std::string_view url);
} // namespace orra::relay
