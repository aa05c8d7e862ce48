#pragma once

#include "Tiers.h"

#include <StreamPacket.h>

#include <array>
#include <cstdint>
#include <map>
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

// Counters of the relay. Everything runs on one I/O thread, so plain integers.
// Served only on the admin listener: per-room series name every room.
struct Metrics
{
    std::uint64_t datagramsReceived = 0;
    std::uint64_t packetsForwarded = 0;
    std::map<std::string, std::uint64_t> packetsDropped; // by reason
    std::uint64_t sequenceGaps = 0;                      // packets missing
    std::uint64_t messagesSent = 0;
    std::uint64_t bytesSent = 0;
    std::array<std::uint64_t, tierCount> bytesSentPerTier {};
    std::array<std::uint64_t, tierCount> framesEncoded {}; // Opus frames, once per room and tier
    std::uint64_t encodersStarted = 0;
    std::uint64_t encoderFailures = 0;
    std::uint64_t tierChangesRefused = 0;
    std::uint64_t listenerQueueDrops = 0;
    std::uint64_t listenersDisconnectedSlow = 0;
    std::map<std::string, std::uint64_t> listenersRefused; // by reason
    std::uint64_t listenersAccepted = 0;
    std::map<std::string, std::uint64_t> connectionsRefused; // by reason
    std::uint64_t requestsRateLimited = 0;
    std::uint64_t acceptPausesNoDescriptors = 0;

    void drop (const std::string& reason) { ++packetsDropped[reason]; }
    std::uint64_t droppedTotal() const;

    // Figures that are states rather than counts.
    struct Gauges
    {
        std::size_t listeners = 0;
        std::size_t connections = 0;
        std::array<std::size_t, tierCount> listenersPerTier {};
        std::size_t encoders = 0;
    };

    std::string render (const Gauges& gauges, const std::vector<std::pair<std::string, RoomFigures>>& rooms) const;
};
} // namespace orra::relay
