// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "cluster/Cluster.h"
#include "core/Networks.h"
#include "core/Types.h"
#include "rooms/RoomDirectory.h"
#include "core/Metrics.h"
#include "core/RelayConfig.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace orra::relay
{
// Stream packets from UDP to the rooms, on the control loop: receive, parse,
// admit (the room's code, rate, owner and the sender's rooms, counted by the
// rooms), hold a new room's first packets while the cluster settles who owns
// it, hand them to the rooms, publish them to the cluster.
class Ingest
{
public:
    // Binds the UDP socket; throws StartupError saying why it cannot.
    Ingest (const RelayConfig& config, Metrics& metrics, RoomDirectory& rooms, boost::asio::io_context& control);

    std::uint16_t port() const { return boundPort; }

    // From now on packets are checked against the cluster's ownership and
    // published to it; packets from other nodes come through fromCluster.
    void joinCluster (Cluster& cluster);

    void start();
    void stop();

    // Another node accepted this packet from its source; here it only
    // reaches this node's listeners. It is checked as any datagram is:
    // nodes trust the cluster's ownership, not each other's bytes. With
    // --allowed-senders here, only packets another node admitted by its own
    // list are taken (admittedByList).
    void fromCluster (const SharedBytes& datagram, std::uint16_t node = 0, bool admittedByList = false);

    // The networks stream packets may come from, read again (SIGHUP).
    void allowSenders (const std::vector<std::string>& networks);

private:
    void receive();
    void onDatagram (const boost::system::error_code& error, std::size_t bytes);
    void take (std::size_t bytes);
    void takeTimeline (std::span<const std::uint8_t> datagram);
    void forward (const protocol::PacketView& packet, const boost::asio::ip::udp::endpoint& from, const SharedBytes& datagram,
                  Clock::time_point now);
    void releaseHeld (const std::string& room, bool ours);

    // Datagrams taken in one turn of the loop, on top of the one that woke it.
    static constexpr int maxDatagramsPerTurn = 64;

    bool senderAllowed (const boost::asio::ip::address& address) const;

    const RelayConfig& config;
    std::vector<Network> allowedSenders; // empty: any
    Metrics& metrics;
    RoomDirectory& rooms;
    Cluster* cluster = nullptr;
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint sender;
    std::vector<std::uint8_t> buffer;
    std::uint16_t boundPort = 0;
    bool stopped = false;

    // A new room's first packets wait here for its claim in the cluster (one
    // round trip), so that its listeners hear the stream from its start.
    struct HeldPacket
    {
        SharedBytes datagram;
        boost::asio::ip::udp::endpoint sender;
    };
    std::unordered_map<std::string, std::vector<HeldPacket>> awaitingClaim;
    std::size_t packetsAwaitingClaim = 0;
    static constexpr std::size_t maxPacketsAwaitingClaim = 1024;
    // Claims asked for and not yet answered count against the sender's
    // network as rooms do, so that a burst of new codes from one network
    // cannot fill the cluster's claims (and lock new rooms out) before any
    // room exists to count: by room, the sender key; by sender key, how many.
    std::unordered_map<std::string, std::string> claimAskedBy;
    std::unordered_map<std::string, std::size_t> claimsAskedPerSender;
};
} // namespace orra::relay
