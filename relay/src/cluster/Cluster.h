// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "cluster/Claims.h"
#include "cluster/Signature.h"
#include "core/Log.h"
#include "core/Types.h"
#include "core/Metrics.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orra::relay
{
struct ClusterConfig
{
    std::vector<std::string> servers; // nats://host:port
    std::string nodeName;             // unique in the cluster; holds its rooms' claims
    int replicas = 3;                 // of the ownership bucket
    std::chrono::milliseconds ownerTimeout { 5000 };
    std::chrono::milliseconds ownerGrace { 1000 };                  // a source's address from a new port, at another node
    std::chrono::milliseconds ownerLease { std::chrono::minutes (5) }; // another address
    std::size_t maxRooms = 1000; // rooms with a source here; claims held or asked for at once: twice that
    double maxShareOfOneNetwork = 0.25; // of the claims, for one sender network
    std::string caFile;          // trusted CAs for tls:// servers (default: the system's)
    std::string credentialsFile; // a NATS .creds file (user JWT and NKey seed)
    std::string secret;          // shared by the nodes: what they publish is signed with it
};

// Joins the relay to a NATS cluster, so that listeners on any node hear a
// room fed into any node.
//
// A node that accepts a source's packet publishes the datagram unchanged on
// the room's subject; a node subscribes to a room's subject while it has
// listeners there. Which node owns a room is Claims' business, kept in a
// JetStream key-value bucket whose entries expire after the owner timeout.
//
// Losing NATS stops nothing local: the client reconnects and resubscribes by
// itself, and a node that cannot reach the bucket serves its own sources'
// rooms until it can check them again.
//
// Every public call but the constructor and destructor is made on the control
// loop; packets from other nodes and claim answers arrive there too. NATS
// calls that wait for an answer run on a thread of the cluster's own. One per
// process: the NATS library is closed with it.
class Cluster
{
public:
    // A packet another node published, and which node (a number per node; 0: unnamed).
    // admittedByList: the publishing node took the packet from a source
    // inside its --allowed-senders.
    using PacketHandler = std::function<void (SharedBytes, std::uint16_t node, bool admittedByList)>;
    using Admission = Claims::Admission;

    Cluster (ClusterConfig config, boost::asio::io_context& control, LogSink log, PacketHandler onPacket);
    ~Cluster();

    Cluster (const Cluster&) = delete;
    Cluster& operator= (const Cluster&) = delete;

    // Told once a new room's claim is settled: whether this node may feed it.
    void onClaimSettled (std::function<void (const std::string& room, bool ours)> handler);

    // Whether a packet of a local source may feed the room (the rooms have
    // already checked the source's own limits).
    Admission admit (const std::string& room, Clock::time_point now, const boost::asio::ip::address& source)
    {
        return claims->admit (room, now, source);
    }
    // Whether this node's rooms still keep a room for its silent source: its claim is kept as long.
    void keepWhile (std::function<bool (const std::string& room)> keptHere) { claims->keepWhile (std::move (keptHere)); }
    bool claimKnown (const std::string& room) const { return claims->knows (room); }
    void publish (const std::string& room, const SharedBytes& datagram, bool admittedByList);
    // Subscribes to a room while it has listeners here.
    void listen (const std::string& room, bool listening);
    // Refreshes live claims, forgets silent ones.
    void sweep (Clock::time_point now) { claims->sweep (now); }
    // Signs with a new cluster secret from now on, accepting the previous
    // one a while longer (SigningKeys). False when this node signs nothing
    // (it started without a secret: that takes a restart).
    bool changeSecret (std::string secret);

    ClusterFigures figures() const;
    // Safe from any thread.
    bool isConnected() const;

private:
    struct Nats;

    const ClusterConfig config;
    boost::asio::io_context& control;
    const LogSink log;
    const PacketHandler onPacket;
    std::uint64_t publishes = 0;
    std::uint64_t publishFailures = 0;
    const std::unique_ptr<SigningKeys> signature; // null without a secret
    const std::uint64_t runId;            // this run's, in every signature: drawn at the start
    const std::int64_t startedUnixMs;     // claims of this node's name stamped since are this run's, or a namesake's
    std::uint64_t packetsSigned = 0;      // the counter in this run's signatures
    ReplayGuard replayGuard;              // other nodes' packets seen

    std::unique_ptr<Nats> nats; // its threads call back into the above
    std::unique_ptr<Claims> claims; // asks nats: goes first
};
} // namespace orra::relay
