// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "cluster/OwnershipStore.h"
#include "core/Log.h"
#include "core/Types.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace orra::relay
{
// Which rooms this node may feed from its own sources, as the cluster's
// ownership store says. A room belongs to one node at a time: the first
// packet of a new room asks the store to claim it, and the room's packets
// wait for the answer (one round trip, never longer than the hold limit);
// the claim is refreshed every third of the owner timeout while the source
// streams, and on through its silence while this node's rooms still keep
// the room for it (its lease, at most ownerLease): another address cannot
// take a quiet room through another node any sooner than through this one.
// Once nothing keeps it, the claim lapses in the store.
//
// A store that cannot be asked stops nothing local: the room is served at
// once, unverified, and checked again once the store answers. Lives on the
// control loop.
class Claims
{
public:
    struct Settings
    {
        std::chrono::milliseconds ownerTimeout { 5000 };
        std::chrono::milliseconds ownerLease { std::chrono::minutes (5) }; // the longest a silent source's claim is kept
        std::size_t maxClaims = 1000; // rooms held or asked for at once
        // Claims one sender network (an IPv4 /24, an IPv6 /48) may have here
        // at once, held, asked for or refused: a burst of codes from a few
        // networks cannot fill the claims.
        std::size_t maxClaimsPerNetwork = 250;
        // An unverified room's store is asked again after this.
        std::chrono::milliseconds retryAfter { 250 };
        // A room another node holds is asked for again no sooner than its
        // ownership can change (the same address from a new port, after the grace).
        std::chrono::milliseconds theirsRetryAfter { 1000 };
        // A new room's packets wait no longer than this for the store.
        std::chrono::milliseconds holdLimit { 250 };
    };

    Claims (Settings settings, OwnershipStore& store, LogSink log);
    ~Claims();

    Claims (const Claims&) = delete;
    Claims& operator= (const Claims&) = delete;

    enum class Admission
    {
        admit,
        claimPending, // the store has not answered yet: hold the packet
        notOwner,     // another node owns the room
        roomLimit,
    };

    // Told once a new room's wait is over: whether this node may feed it.
    void onSettled (std::function<void (const std::string& room, bool ours)> handler) { settled = std::move (handler); }

    // Whether a packet of a local source (at address) may feed the room now.
    // A room held here is its source's: another address's packets are
    // refused until the claim is asked for again on their behalf (the
    // rooms let that address have the room, and the claim lapsed).
    Admission admit (const std::string& room, Clock::time_point now, const boost::asio::ip::address& source);

    // Whether this node's rooms still keep a room for its silent source.
    void keepWhile (std::function<bool (const std::string& room)> keptHere) { kept = std::move (keptHere); }

    // Refreshes live claims, forgets silent ones, ends waits the store is too slow for.
    void sweep (Clock::time_point now);

    // Whether the room has a claim here, held, asked for or refused.
    bool knows (const std::string& room) const { return claims.contains (room); }
    std::size_t held() const;
    std::uint64_t refusals() const { return ownershipRefusals; }

private:
    enum class State
    {
        pending,
        ours,
        theirs,
        unverified, // the store could not be asked: served locally meanwhile
    };

    struct Claim
    {
        State state = State::pending;
        std::uint64_t revision = 0;
        Clock::time_point firstAsked {};
        Clock::time_point lastPacket {};
        Clock::time_point lastAsked {};
        bool asking = false;
        boost::asio::ip::address source; // of the source that last fed it
        boost::asio::ip::address holder; // the source the store gave the room to, while ours
        std::string chargedTo;           // the network of the source that made the claim
    };

    void ask (const std::string& room, Claim& claim, Clock::time_point now);
    void answered (const std::string& room, OwnershipStore::Result result, const boost::asio::ip::address& askedFor);
    void settle (const std::string& room, Claim& claim, State state);
    std::unordered_map<std::string, Claim>::iterator forget (std::unordered_map<std::string, Claim>::iterator claim);

    const Settings settings;
    OwnershipStore& store;
    const LogSink log;
    std::function<void (const std::string&, bool)> settled;
    std::function<bool (const std::string&)> kept;
    std::unordered_map<std::string, Claim> claims;
    std::unordered_map<std::string, std::size_t> claimsPerNetwork;
    std::uint64_t ownershipRefusals = 0;
    // Answers that arrive after this object is gone are dropped.
    std::shared_ptr<Claims*> self = std::make_shared<Claims*> (this);
};
} // namespace orra::relay
