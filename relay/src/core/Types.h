// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Names every layer of the relay shares.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orra::relay
{
using Clock = std::chrono::steady_clock;

// Immutable bytes shared by every listener's queue, the cluster and whoever
// else holds them: a datagram or an encoded frame lives as long as its last
// holder, never shorter.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
// An immutable text message, shared the same way.
using SharedText = std::shared_ptr<const std::string>;

inline SharedText shareText (std::string text) { return std::make_shared<const std::string> (std::move (text)); }

// Thrown while the relay starts, with a message a person can act on
// ("UDP port 54321 on 0.0.0.0 is in use", "cannot load TLS certificate ...").
struct StartupError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};
} // namespace orra::relay
