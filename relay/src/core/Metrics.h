// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "core/DropReason.h"
#include "core/Tier.h"

#include <StreamPacket.h>

#include <TimelineDatagram.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orra::relay
{
// What the relay counts for each room.
struct RoomFigures
{
    std::uint64_t packets = 0;
    std::uint64_t gaps = 0;      // packets missing
    std::uint64_t late = 0;      // late packets dropped
    double encoderSeconds = 0;   // spent encoding its compressed tiers
    std::size_t listeners = 0;
};

// A node's view of the NATS cluster it belongs to.
struct ClusterFigures
{
    bool connected = false;
    bool ownershipReady = false;
    std::size_t subscriptions = 0;
    std::size_t claimsHeld = 0;
    std::uint64_t publishes = 0;
    std::uint64_t publishFailures = 0;
    std::uint64_t received = 0;
    std::uint64_t ownershipRefusals = 0;
    std::uint64_t reconnects = 0;
    std::uint64_t unsignedDropped = 0; // messages and claims whose signature failed
    std::uint64_t replaysDropped = 0;  // signed, but seen before, or stamped too long ago
};

// Counters of the relay. Served only on the admin listener: per-room series
// name every room. Counters that listeners' sessions move are atomic, since
// sessions run on every event loop; the rest belong to the control loop.
struct Metrics
{
    using SharedCounter = std::atomic<std::uint64_t>;

    std::uint64_t datagramsReceived = 0;
    std::uint64_t packetsForwarded = 0;
    std::array<std::uint64_t, dropReasonCount> packetsDropped {};        // by reason
    std::array<std::uint64_t, dropReasonCount> clusterPacketsDropped {}; // of other nodes' packets, by reason
    std::uint64_t sequenceGaps = 0;                      // packets missing
    SharedCounter messagesSent = 0;
    SharedCounter bytesSent = 0;
    std::array<SharedCounter, tierCount> bytesSentPerTier {};
    // Moved on the loops that encode.
    std::array<SharedCounter, tierCount> framesEncoded {}; // Opus frames, once per room and tier
    SharedCounter encodersStarted = 0;
    SharedCounter encoderFailures = 0;
    SharedCounter encoderPacketsDropped = 0; // beyond a room's backlog on its encoding loop
    SharedCounter tierFlushes = 0; // quiet streams whose last partial frame was sent
    SharedCounter tierChangesRefused = 0;
    SharedCounter listenerQueueDrops = 0;
    SharedCounter listenersDisconnectedSlow = 0;
    SharedCounter listenersDisconnectedStuck = 0;
    SharedCounter listenerReadsPaused = 0;
    SharedCounter listenerMessagesIgnored = 0;       // texts of unknown types and binary frames
    SharedCounter listenersDisconnectedFlooding = 0; // for messages refused as too frequent, past a bound
    std::map<std::string, std::uint64_t> listenersRefused; // by reason
    SharedCounter listenersAccepted = 0;
    std::map<std::string, std::uint64_t> connectionsRefused; // by reason
    SharedCounter requestsRateLimited = 0;
    SharedCounter upgradesForbiddenOrigin = 0;
    std::uint64_t acceptPausesNoDescriptors = 0;
    std::map<std::string, std::uint64_t> roomsEvicted; // by reason: silent, trickle
    // The room view.
    SharedCounter roomReports = 0;
    std::array<SharedCounter, 4> roomReportsRefused {}; // by reportRefusalNames
    SharedCounter notesTaken = 0;
    std::array<SharedCounter, 6> notesRefused {}; // by noteRefusalNames
    static constexpr std::array<const char*, 4> reportRefusalNames { "malformed", "too_large", "bad_name", "too_frequent" };
    static constexpr std::array<const char*, 6> noteRefusalNames { "malformed", "bad_text", "bad_name", "too_frequent", "full", "off" };
    std::uint64_t roomSummariesSent = 0;
    // Timeline datagrams: passed on, refused by the rooms (timelineRefusalNames),
    // or malformed (by protocol::TimelineError, none unused).
    std::uint64_t timelinesPassedOn = 0;
    std::array<std::uint64_t, 2> timelinesRefused {};
    static constexpr std::array<const char*, 2> timelineRefusalNames { "not_owner", "too_frequent" };
    std::array<std::uint64_t, std::size (protocol::allTimelineErrors) + 1> timelinesMalformed {};

    void drop (DropReason reason) { ++packetsDropped[static_cast<std::size_t> (reason)]; }
    void dropFromCluster (DropReason reason) { ++clusterPacketsDropped[static_cast<std::size_t> (reason)]; }
    std::uint64_t droppedTotal() const;
    // Each reason with a count, labelled as /metrics labels it ("late", "cluster_late").
    void forEachDrop (const std::function<void (std::string_view prefix, DropReason, std::uint64_t count)>& visit) const;

    // Figures that are states rather than counts.
    struct Gauges
    {
        std::size_t listeners = 0;
        std::size_t connections = 0;
        std::array<std::size_t, tierCount> listenersPerTier {};
        std::size_t encoders = 0;
        std::optional<ClusterFigures> cluster;
    };

    std::string render (const Gauges& gauges, const std::vector<std::pair<std::string, RoomFigures>>& rooms) const;
};
} // namespace orra::relay
