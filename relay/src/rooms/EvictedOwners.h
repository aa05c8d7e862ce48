// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "core/Types.h"

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace orra::relay
{
// The owners of rooms that made way for new streams, until their leases end,
// so that nobody takes a code by waiting for its eviction. Bounded: when full,
// the network that holds the most entries loses its least recently active
// one, so that churn from a few networks flushes only their own entries and
// a lone owner's entry outlasts it. Every change costs a few lookups, however
// many entries there are.
class EvictedOwners
{
public:
    explicit EvictedOwners (std::size_t capacity) : capacity (capacity) {}

    struct Owner
    {
        boost::asio::ip::udp::endpoint endpoint;
        Clock::time_point lastPacket;
    };

    const Owner* find (const std::string& code) const;
    void remember (const std::string& code, const boost::asio::ip::udp::endpoint& owner, Clock::time_point lastPacket);
    void forget (const std::string& code);
    // Forgets every owner silent since cutoff or before: their leases have ended.
    void forgetSilentSince (Clock::time_point cutoff);

    std::size_t size() const { return owners.size(); }

private:
    using Aged = std::pair<Clock::time_point, std::string>; // last packet, code

    struct Entry
    {
        Owner owner;
        std::string network;
    };

    void addToNetwork (const std::string& network, const Aged& aged);
    void removeFromNetwork (const std::string& network, const Aged& aged);

    const std::size_t capacity;
    std::unordered_map<std::string, Entry> owners;                // by code
    std::set<Aged> byAge;                                         // every entry, oldest first
    std::unordered_map<std::string, std::set<Aged>> perNetwork;   // each network's entries, oldest first
    std::set<std::pair<std::size_t, std::string>> networksBySize; // (entries, network), fewest first
};
} // namespace orra::relay
