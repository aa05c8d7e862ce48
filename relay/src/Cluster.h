// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "Log.h"
#include "RoomRegistry.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace orra::relay
{
struct ClusterConfig
{
    std::vector<std::string> servers; // nats://host:port
    std::string nodeName;             // unique in the cluster; holds its rooms' claims
    int replicas = 3;                 // of the ownership bucket
    std::chrono::milliseconds ownerTimeout { 5000 };
    std::size_t maxRooms = 1000;
    std::size_t maxRoomsPerSender = 16;
};

// Joins the relay to a NATS cluster, so that listeners on any node hear a
// room fed into any node.
//
// A node that accepts a source's packet publishes the datagram unchanged on
// the room's subject; a node subscribes to a room's subject while it has
// listeners there. A room belongs to one node at a time: the node claims it
// in a JetStream key-value bucket whose entries expire after the owner
// timeout, refreshes the claim while its source streams, and other nodes
// refuse packets for the room until the claim lapses.
//
// Losing NATS stops nothing local: the client reconnects and resubscribes by
// itself, and a node that cannot reach the bucket serves its own sources'
// rooms until it can check them again.
//
// Every public call but the constructor and destructor is made on the control
// loop; packets from other nodes and claim results arrive there too. NATS
// calls that wait for an answer run on a thread of the cluster's own. One per
// process: the NATS library is closed with it.
class Cluster
{
public:
    using PacketHandler = std::function<void (SharedBytes)>;

    Cluster (ClusterConfig config, boost::asio::io_context& control, LogSink log, PacketHandler onPacket);
    ~Cluster();

    Cluster (const Cluster&) = delete;
    Cluster& operator= (const Cluster&) = delete;

    enum class Admission
    {
        admit,
        claimPending, // the bucket has not answered yet
        notOwner,     // another node owns the room
        roomLimit,
        senderRoomLimit,
    };

    static const char* toString (Admission admission);

    // Told once a new room's claim is settled: whether this node may feed it.
    void onClaimSettled (std::function<void (const std::string& room, bool ours)> handler) { claimSettled = std::move (handler); }

    // Whether a packet of a local source may feed the room.
    Admission admit (const std::string& room, const std::string& sender, Clock::time_point now);
    void publish (const std::string& room, const SharedBytes& datagram);
    // Subscribes to a room while it has listeners here.
    void listen (const std::string& room, bool listening);
    // Refreshes live claims, forgets silent ones.
    void sweep (Clock::time_point now);

    ClusterFigures figures() const;
    // Safe from any thread.
    bool isConnected() const;

private:
    struct Nats;

    enum class ClaimState
    {
        pending,
        ours,
        theirs,
        unverified, // the bucket could not be asked: served locally meanwhile
    };

    struct Claim
    {
        ClaimState state = ClaimState::pending;
        std::string sender;
        std::uint64_t revision = 0;
        Clock::time_point lastPacket {};
        Clock::time_point lastAsked {};
        bool asking = false;
    };

    void ask (const std::string& room, Claim& claim, Clock::time_point now);
    void onClaimResult (const std::string& room, ClaimState state, std::uint64_t revision);
    void forget (std::unordered_map<std::string, Claim>::iterator claim);

    static constexpr std::chrono::milliseconds retryClaimAfter { 250 };

    const ClusterConfig config;
    boost::asio::io_context& control;
    const LogSink log;
    const PacketHandler onPacket;
    std::function<void (const std::string&, bool)> claimSettled;

    std::unordered_map<std::string, Claim> claims;
    std::unordered_map<std::string, std::size_t> claimsPerSender;
    std::uint64_t ownershipRefusals = 0;
    std::uint64_t publishes = 0;
    std::uint64_t publishFailures = 0;

    std::unique_ptr<Nats> nats; // last: its threads call back into the above
};
} // namespace orra::relay
