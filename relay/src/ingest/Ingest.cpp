// SPDX-License-Identifier: AGPL-3.0-or-later
#include "ingest/Ingest.h"

#include "core/ClientLimits.h"

#include "core/Endpoints.h"

#include <boost/asio/buffer.hpp>

#include <algorithm>

namespace orra::relay
{
namespace
{
// The options checked each network when they were read.
std::vector<Network> networksOf (const std::vector<std::string>& texts)
{
    // Text that does not parse is skipped without a word, so callers pass only checked text: an
    // empty result means any sender.
    std::vector<Network> networks;
    for (const auto& text : texts)
        if (const auto network = parseNetwork (text))
            networks.push_back (*network);
    return networks;
}
} // namespace

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The buffer holds one byte more than the limit, so that an oversized datagram shows: with a limit
// of 8192, one of 9000 bytes is cut to 8193 and still counts as too large. The configuration is
// kept by reference and must outlive this object.
Ingest::Ingest (const RelayConfig& configToUse, Metrics& metricsToUse, RoomDirectory& roomsToUse, asio::io_context& control)
    : config (configToUse), allowedSenders (networksOf (configToUse.allowedSenders)), metrics (metricsToUse), rooms (roomsToUse), socket (control), buffer (config.maxDatagramBytes + 1)
{
    const udp::endpoint endpoint { parseAddress (config.udpAddress, "UDP"), config.udpPort };
    boost::system::error_code error;
    socket.open (endpoint.protocol(), error);
    if (! error)
        socket.set_option (asio::socket_base::receive_buffer_size (4 * 1024 * 1024), error);
    // A system that refuses so large a receive buffer is no reason not to start; bind then
    // overwrites that error with its own result.
    if (! error || error == asio::error::no_buffer_space)
        socket.bind (endpoint, error);
    // The draining loop in onDatagram relies on this: a blocking socket would stall the control
    // loop once nothing is waiting.
    if (! error)
        socket.non_blocking (true, error);
    if (error)
        throw StartupError ("cannot listen for UDP on " + describe (endpoint.address(), endpoint.port()) + ": " + error.message());
    // Read back from the socket, because with port 0 configured the system picks one.
    boundPort = socket.local_endpoint().port();
}

void Ingest::joinCluster (Cluster& clusterToUse)
{
    // Not owned. The callback captures this object, so it must outlive any claim the cluster may
    // still settle.
    cluster = &clusterToUse;
    cluster->onClaimSettled ([this] (const std::string& room, bool ours) { releaseHeld (room, ours); });
}

void Ingest::start()
{
    receive();
}

void Ingest::stop()
{
    // Set before closing: a receive that had already completed may still have its handler queued
    // without an abort error, and the flag stops that one.
    stopped = true;
    boost::system::error_code ignored;
    socket.close (ignored);
}

void Ingest::receive()
{
    // One receive is outstanding at a time, since buffer and sender are shared by all of them.
    socket.async_receive_from (asio::buffer (buffer), sender,
                               [this] (const boost::system::error_code& error, std::size_t bytes) { onDatagram (error, bytes); });
}

void Ingest::onDatagram (const boost::system::error_code& error, std::size_t bytes)
{
    // Returning without calling receive() is what ends the chain of receives.
    if (error == asio::error::operation_aborted || stopped)
        return;

    // Other errors carry no datagram, but reception goes on.
    if (! error)
        take (bytes);

    // Take what else is already waiting before listeners get their turn, so
    // that under load each listener's next write carries several packets
    // instead of one write per packet falling ever further behind.
    for (int more = 0; more < maxDatagramsPerTurn && ! stopped; ++more)
    {
        boost::system::error_code receiveError;
        const auto received = socket.receive_from (asio::buffer (buffer), sender, 0, receiveError);
        // Usually just an empty socket. Any other error ends the turn too, and the next
        // asynchronous receive carries on from there.
        if (receiveError)
            break;
        take (received);
    }

    receive();
}

void Ingest::take (std::size_t bytes)
{
    ++metrics.datagramsReceived;

    // Before anything else: a datagram from outside the allowed networks costs a counter.
    if (! allowedSenders.empty() && ! senderAllowed (sender.address()))
        return metrics.drop (DropReason::senderNotAllowed);

    if (bytes > config.maxDatagramBytes)
        return metrics.drop (DropReason::tooLarge);

    const std::span<const std::uint8_t> datagram (buffer.data(), bytes);
    if (protocol::isTimelineDatagram (datagram))
        return takeTimeline (datagram);
    const auto parsed = protocol::parsePacket (datagram);
    if (! parsed.ok())
        return metrics.drop (dropReasonOf (parsed.error));

    const auto now = Clock::now();
    const auto from = sender;

    // In a cluster, refused before it costs a claim; alone, the rooms check
    // the same once, when they take it.
    if (cluster != nullptr)
        if (const auto verdict = rooms.admits (parsed.packet, from, now); verdict != IngestResult::forwarded)
            return metrics.drop (dropReasonOf (verdict));

    // One immutable copy, shared by every listener's queue and the cluster.
    // The parsed view still points into the receive buffer, untouched until
    // the next receive.
    auto shared = std::make_shared<const std::vector<std::uint8_t>> (datagram.begin(), datagram.end());

    if (cluster != nullptr)
    {
        const std::string room (parsed.packet.roomCode);
        const bool newClaim = ! cluster->claimKnown (room);
        const auto key = newClaim ? senderKey (from.address()) : std::string();
        if (newClaim)
            if (const auto asked = claimsAskedPerSender.find (key);
                asked != claimsAskedPerSender.end() && asked->second + rooms.roomsCountedFor (from.address()) >= config.maxRoomsPerSender)
                return metrics.drop (dropReasonOf (IngestResult::senderRoomLimit));

        const auto admission = cluster->admit (room, now, from.address());
        if (newClaim && admission == Cluster::Admission::claimPending)
        {
            claimAskedBy.emplace (room, key);
            ++claimsAskedPerSender[key];
        }
        if (admission == Cluster::Admission::claimPending && packetsAwaitingClaim < maxPacketsAwaitingClaim)
        {
            awaitingClaim[room].push_back ({ std::move (shared), from });
            ++packetsAwaitingClaim;
            return;
        }
        if (admission == Cluster::Admission::claimPending)
            return metrics.drop (DropReason::clusterClaimPending);
        if (admission == Cluster::Admission::notOwner)
            return metrics.drop (DropReason::clusterNotOwner);
        if (admission == Cluster::Admission::roomLimit)
            return metrics.drop (dropReasonOf (IngestResult::roomLimit));
    }

    forward (parsed.packet, from, shared, now);
}

// The host's transport beside a stream: passed on to the room's listeners
// when it comes from the room's owner here. A room whose owner streams into
// another node of a cluster does not get it (its packets do).
void Ingest::takeTimeline (std::span<const std::uint8_t> datagram)
{
    const auto parsed = protocol::parseTimeline (datagram);
    if (! parsed.ok())
    {
        ++metrics.timelinesMalformed[static_cast<std::size_t> (parsed.error)];
        return;
    }
    switch (rooms.timeline (parsed.roomCode, parsed.timeline, sender, Clock::now()))
    {
        case Room::TimelineVerdict::passedOn:    ++metrics.timelinesPassedOn; break;
        case Room::TimelineVerdict::notOwner:    ++metrics.timelinesRefused[0]; break;
        case Room::TimelineVerdict::tooFrequent: ++metrics.timelinesRefused[1]; break;
    }
}

bool Ingest::senderAllowed (const boost::asio::ip::address& address) const
{
    return std::any_of (allowedSenders.begin(), allowedSenders.end(), [&] (const Network& network) { return network.contains (address); });
}

void Ingest::forward (const protocol::PacketView& packet, const udp::endpoint& from, const SharedBytes& datagram,
                      Clock::time_point now)
{
    // The rooms decide first, so the cluster is sent only packets they accepted.
    const auto result = rooms.ingest (packet, from, datagram, now);
    if (result != IngestResult::forwarded)
        metrics.drop (dropReasonOf (result));
    else if (cluster != nullptr)
        cluster->publish (std::string (packet.roomCode), datagram, ! allowedSenders.empty());
}

void Ingest::releaseHeld (const std::string& room, bool ours)
{
    // The claim stops counting against its sender whichever way it was settled. The key is read
    // from this entry to find the count, so the entry is erased last.
    if (const auto asked = claimAskedBy.find (room); asked != claimAskedBy.end())
    {
        if (const auto count = claimsAskedPerSender.find (asked->second); count != claimsAskedPerSender.end() && --count->second == 0)
            claimsAskedPerSender.erase (count);
        claimAskedBy.erase (asked);
    }

    const auto held = awaitingClaim.find (room);
    // A claim can settle with nothing held, for instance when the cap was already reached.
    if (held == awaitingClaim.end())
        return;

    // Taken out of the map and off the total before any packet is forwarded: with 1024 held and 30
    // for this room, 994 remain.
    const auto packets = std::move (held->second);
    awaitingClaim.erase (held);
    packetsAwaitingClaim -= packets.size();

    for (const auto& [datagram, from] : packets)
    {
        if (! ours)
        {
            metrics.drop (DropReason::clusterNotOwner);
            continue;
        }
        // Parsed anew because a view points into the bytes it was made from, and the receive
        // buffer has been reused since. These bytes already parsed once in take, so the result is
        // not checked again.
        forward (protocol::parsePacket (*datagram).packet, from, datagram, Clock::now());
    }
}

void Ingest::allowSenders (const std::vector<std::string>& networks)
{
    // Replaces the whole list, effective from the next datagram; an empty one admits any sender.
    allowedSenders = networksOf (networks);
}

void Ingest::fromCluster (const SharedBytes& datagram, std::uint16_t node, bool admittedByList)
{
    if (stopped)
        return;
    // A node without a list (or of a version before the mark) took the
    // packet from anywhere: a node that keeps to a list does not pass it on.
    if (! allowedSenders.empty() && ! admittedByList)
        return metrics.dropFromCluster (DropReason::senderNotAllowed);

    const auto parsed = protocol::parsePacket (*datagram);
    if (! parsed.ok())
        return metrics.dropFromCluster (dropReasonOf (parsed.error));

    // The feeding node stands in for the sender's endpoint. Calling the rooms directly instead of
    // forward keeps the packet from being published back to the cluster.
    const auto result = rooms.ingest (parsed.packet, RoomDirectory::clusterFeed (node), datagram, Clock::now(),
                                      RoomDirectory::Origin::cluster);
    if (result != IngestResult::forwarded)
        metrics.dropFromCluster (dropReasonOf (result));
}
} // namespace orra::relay
