// SPDX-License-Identifier: AGPL-3.0-or-later
#include "rooms/RoomTiers.h"

#include "rooms/Room.h"

#include <algorithm>

namespace orra::relay
{
namespace
{
// The quiet that ends a stream: three times the widest spacing its packets
// had lately (a host that hands over large blocks sends them in bursts, a
// network in spikes), and never less than this: a flush in mid-stream
// would cost the listener a moment of silence, so it waits well past any
// jitter that was seen, at the price of reaching only listeners whose
// buffer is that deep. At most that.
constexpr std::chrono::milliseconds shortestQuiet { 100 };
constexpr std::chrono::milliseconds longestQuiet { 500 };
} // namespace

RoomTiers::RoomTiers (std::size_t loop, RoomServices& servicesToUse, FailureHandler onFailureToUse)
    : encodingLoop (loop), services (servicesToUse), onFailure (std::move (onFailureToUse))
{
}

void RoomTiers::post (SharedBytes datagram, bool freshStream, std::uint64_t streamGeneration, FanOut::SharedSnapshots snapshots)
{
    // An encoding loop that falls behind holds a bounded backlog per room:
    // what does not fit is dropped and counted, and the stream starts afresh
    // after the hole rather than running its encoder across it.
    if (packetsWaiting.load() >= maxPacketsWaiting)
    {
        ++services.metrics.encoderPacketsDropped;
        restartAfterDrop = true;
        return;
    }
    ++packetsWaiting;
    freshStream = freshStream || std::exchange (restartAfterDrop, false);
    services.loops.post (encodingLoop, [self = shared_from_this(), datagram = std::move (datagram), freshStream,
                                        streamGeneration, snapshots = std::move (snapshots)]() mutable
    {
        --self->packetsWaiting;
        self->listeners = std::move (snapshots);
        self->encode (datagram, freshStream, streamGeneration);
    });
}

void RoomTiers::postListenersChanged (FanOut::SharedSnapshots snapshots)
{
    services.loops.post (encodingLoop, [self = shared_from_this(), snapshots = std::move (snapshots)]() mutable
    {
        self->listeners = std::move (snapshots);
        self->release();
    });
}

void RoomTiers::release()
{
    const auto now = Clock::now();
    for (const auto tier : allTiers)
    {
        auto& state = tiers[indexOf (tier)];
        if (state.encoder == nullptr)
            continue;
        if (listeners->anyIn (tier))
        {
            state.idleSince = {};
            continue;
        }
        if (state.idleSince == Clock::time_point {})
        {
            state.idleSince = now;
            state.missedPackets = true;
        }
        if (now - state.idleSince >= services.config.idleEncoderKeep)
        {
            state.encoder.reset();
            state.idleSince = {};
            --runningEncoders;
        }
    }
}

void RoomTiers::encode (const SharedBytes& datagram, bool freshStream, std::uint64_t streamGeneration)
{
    release();

    const auto packet = protocol::parsePacket (*datagram).packet; // the rooms took it: it parses
    if (streamGeneration != generation)
    {
        generation = streamGeneration;
        for (auto& state : tiers)
            state.failed = false; // a new rate is a new chance
    }

    const auto started = Clock::now();
    for (const auto tier : allTiers)
    {
        auto& state = tiers[indexOf (tier)];
        if (tier == Tier::original || state.failed || ! listeners->anyIn (tier))
            continue;

        frames.clear();
        try
        {
            if (state.encoder == nullptr)
            {
                state.encoder = services.makeEncoder (tier, packet);
                ++runningEncoders;
                ++services.metrics.encodersStarted;
            }
            else if (freshStream || state.missedPackets)
            {
                state.encoder->restart (packet);
            }
            state.missedPackets = false;
            state.encoder->push (packet, frames);
        }
        catch (const EncoderError& e)
        {
            fail (tier, e.what());
            continue;
        }
        deliver (tier);
    }
    encoderNanoseconds += static_cast<std::uint64_t> (std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - started).count());

    watchForQuiet (packet.sampleRate);
}

void RoomTiers::deliver (Tier tier)
{
    services.metrics.framesEncoded[indexOf (tier)] += frames.size();
    for (auto& frame : frames)
        FanOut::deliver (services.loops, *listeners, tier, std::move (frame));
}

void RoomTiers::fail (Tier tier, const std::string& why)
{
    auto& state = tiers[indexOf (tier)];
    state.failed = true;
    if (state.encoder != nullptr)
    {
        state.encoder.reset();
        --runningEncoders;
    }
    ++services.metrics.encoderFailures;
    services.loops.post (ListenerLoops::controlLoop, [onFailure = onFailure, tier, failedIn = generation, why]
                         { onFailure (tier, failedIn, why); });
}

void RoomTiers::watchForQuiet (int sampleRate)
{
    const auto now = Clock::now();
    if (lastArrival != Clock::time_point {})
        widestGap = std::max (widestGap, std::chrono::duration_cast<std::chrono::microseconds> (now - lastArrival));
    lastArrival = now;
    if (now - gapWindowStart >= std::chrono::seconds (1))
    {
        widestGapBefore = std::exchange (widestGap, {});
        gapWindowStart = now;
    }

    const auto packetDuration = std::chrono::microseconds (1'000'000LL * protocol::framesPerPacket / sampleRate);
    const auto quiet = std::clamp (std::chrono::duration_cast<std::chrono::milliseconds> (
                                       3 * std::max ({ widestGap, widestGapBefore, packetDuration })),
                                   shortestQuiet, longestQuiet);

    if (quietTimer == nullptr)
        quietTimer = services.loops.makeTimer (encodingLoop);
    quietTimer->arm (quiet, [weak = weak_from_this()]
    {
        if (const auto self = weak.lock())
            self->flush();
    });
}

void RoomTiers::flush()
{
    lastArrival = {};
    for (const auto tier : allTiers)
    {
        auto& state = tiers[indexOf (tier)];
        if (state.encoder == nullptr || ! listeners->anyIn (tier))
            continue;

        frames.clear();
        try
        {
            state.encoder->flush (frames);
        }
        catch (const EncoderError& e)
        {
            fail (tier, e.what());
            continue;
        }
        if (! frames.empty())
            ++services.metrics.tierFlushes;
        deliver (tier);
    }
}
} // namespace orra::relay
