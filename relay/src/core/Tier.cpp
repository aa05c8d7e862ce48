// SPDX-License-Identifier: AGPL-3.0-or-later
#include "core/Tier.h"

namespace orra::relay
{
// Turns a tier into its lowercase name and back. The reverse lookup compares against toString, so
// both directions share one spelling; an unmatched name yields nullopt.
const char* toString (Tier tier)
{
    switch (tier)
    {
        case Tier::original: return "original";
        case Tier::high:     return "high";
        case Tier::low:      return "low";
    }
    return "unknown";
}

std::optional<Tier> tierFromName (std::string_view name)
{
    for (const auto tier : allTiers)
        if (name == toString (tier))
            return tier;
    return std::nullopt;
}
} // namespace orra::relay
