// SPDX-License-Identifier: AGPL-3.0-or-later
#include "rooms/EvictedOwners.h"

#include "core/ClientLimits.h"

namespace orra::relay
{
// The pointer leads into the map and holds until that code is forgotten or remembered again; a
// rehash does not move the entry.
const EvictedOwners::Owner* EvictedOwners::find (const std::string& code) const
{
    const auto found = owners.find (code);
    return found == owners.end() ? nullptr : &found->second.owner;
}

void EvictedOwners::addToNetwork (const std::string& network, const Aged& aged)
{
    auto& entries = perNetwork[network];
    // The size is part of the set's key, so the old pair must go before the count changes. A new
    // network has size 0 and no pair yet, and the erase does nothing.
    networksBySize.erase ({ entries.size(), network });
    entries.insert (aged);
    networksBySize.emplace (entries.size(), network);
}

void EvictedOwners::removeFromNetwork (const std::string& network, const Aged& aged)
{
    const auto entries = perNetwork.find (network);
    networksBySize.erase ({ entries->second.size(), network });
    entries->second.erase (aged);
    // Empty networks leave both containers, so the last pair always names one with an entry to
    // give up.
    if (entries->second.empty())
        perNetwork.erase (entries);
    else
        networksBySize.emplace (entries->second.size(), network);
}

void EvictedOwners::remember (const std::string& code, const boost::asio::ip::udp::endpoint& owner, Clock::time_point lastPacket)
{
    // Comes before the capacity check, so that renewing a code in a full table evicts nobody else.
    forget (code);
    if (capacity == 0)
        return;
    if (owners.size() >= capacity)
    {
        // The network holding the most entries gives up its least recently active one.
        const auto& fullest = perNetwork.at (networksBySize.rbegin()->second);
        forget (fullest.begin()->second);
    }

    const auto network = networkKey (senderKey (owner.address()));
    owners.emplace (code, Entry { Owner { owner, lastPacket }, network });
    byAge.emplace (lastPacket, code);
    addToNetwork (network, { lastPacket, code });
}

void EvictedOwners::forget (const std::string& code)
{
    const auto found = owners.find (code);
    if (found == owners.end())
        return;
    // A copy, since code may refer to a string inside one of the sets erased from below. The
    // owners entry goes last because it holds the network name.
    const Aged aged { found->second.owner.lastPacket, code };
    removeFromNetwork (found->second.network, aged);
    byAge.erase (aged);
    owners.erase (found);
}

void EvictedOwners::forgetSilentSince (Clock::time_point cutoff)
{
    while (! byAge.empty() && byAge.begin()->first <= cutoff)
        forget (byAge.begin()->second);
}
} // namespace orra::relay
