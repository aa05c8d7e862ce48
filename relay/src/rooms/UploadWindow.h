// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "core/Types.h"
#include "listeners/ListenerProtocol.h"

#include <array>
#include <cstdint>
#include <optional>

namespace orra::relay
{
// A room's stream as it arrives here from its producer, over the last
// minute, in one-second buckets: packets, packets lost on the way, late ones,
// and the interarrival jitter (RFC 3550, against the packets' own timeline),
// whose peak tells a producer whether their upload is what breaks up.
class UploadWindow
{
public:
    // A packet in sequence; freshStream: a new stream or rate, whose timeline
    // has nothing to do with the last one's.
    void arrived (Clock::time_point now, std::int64_t sequence, int sampleRate, bool freshStream);
    void lost (Clock::time_point now, std::uint64_t packets);
    void late (Clock::time_point now);

    // The last minute's figures (live and rate are the room's to say).
    listenerProtocol::UploadFigures figures (Clock::time_point now) const;

private:
    static constexpr std::size_t windowSeconds = 60;

    struct Second
    {
        std::int64_t second = -1;
        std::uint64_t packets = 0;
        std::uint64_t lost = 0;
        std::uint64_t late = 0;
        double peakJitterSeconds = 0;
    };

    static std::int64_t secondOf (Clock::time_point now);
    Second& bucket (Clock::time_point now);

    std::array<Second, windowSeconds> seconds;
    std::optional<double> lastTransit; // arrival less the packet's place in its stream, in seconds
    double jitterSeconds = 0;
};
} // namespace orra::relay
