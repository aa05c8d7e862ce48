// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orra::relay
{
// What a listener may receive: the source's own packets, or Opus at one of
// two bitrates. A name every layer uses; the encoders live in tiers/.
enum class Tier : std::uint8_t
{
    original, // the source's packets, byte for byte
    high,     // Opus, 256 kb/s on the wire
    low,      // Opus, 96 kb/s on the wire ("Data saver")
};

inline constexpr std::size_t tierCount = 3;
inline constexpr std::array<Tier, tierCount> allTiers { Tier::original, Tier::high, Tier::low };

inline constexpr std::size_t indexOf (Tier tier) { return static_cast<std::size_t> (tier); }
const char* toString (Tier tier);
std::optional<Tier> tierFromName (std::string_view name);
} // namespace orra::relay
