// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "rooms/FanOut.h"
#include "tiers/Tiers.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace orra::relay
{
struct RoomServices;

// One room's compressed tiers, encoded on one event loop that is not the
// control loop (when there are others), so that Opus scales with the loops
// and the control loop only routes. The room posts each packet here in
// order, with the snapshots of its listeners; each tier with listeners is
// encoded once and its frames handed to each loop with listeners of it. An
// encoder goes when its tier has had none for RelayConfig::idleEncoderKeep,
// so that listeners moving back and forth between tiers do not make one anew
// each time; one that sat idle starts its stream afresh. State belongs to
// the loop; the figures are read from the control loop.
//
// When the stream goes quiet for well longer than its packets' spacing has
// lately been, what waits for a full Opus frame is flushed, padded, so that
// listeners hear the stream to its end.
class RoomTiers : public std::enable_shared_from_this<RoomTiers>
{
public:
    // Told on the control loop when a tier's encoder fails in a stream
    // (generation counts the room's rate changes, which give a tier a new chance).
    using FailureHandler = std::function<void (Tier, std::uint64_t generation, const std::string& why)>;

    RoomTiers (std::size_t loop, RoomServices& services, FailureHandler onFailure);

    std::size_t loop() const { return encodingLoop; }

    // From the control loop: queued on this room's encoding loop.
    void post (SharedBytes datagram, bool freshStream, std::uint64_t generation, FanOut::SharedSnapshots listeners);
    void postListenersChanged (FanOut::SharedSnapshots listeners);

    std::size_t encoders() const { return runningEncoders; }

    // Packets posted and not yet encoded, at the most (some 1.4 s at 48 kHz).
    static constexpr std::size_t maxPacketsWaiting = 256;
    double encoderSeconds() const { return static_cast<double> (encoderNanoseconds) * 1e-9; }

private:
    struct TierState
    {
        std::unique_ptr<TierEncoder> encoder;
        bool failed = false;
        Clock::time_point idleSince {}; // while the encoder has no listeners
        bool missedPackets = false;     // it sat idle: its next packet restarts it
    };

    void encode (const SharedBytes& datagram, bool freshStream, std::uint64_t generation);
    void release();
    void fail (Tier tier, const std::string& why);
    void deliver (Tier tier);
    void watchForQuiet (int sampleRate);
    void flush();

    const std::size_t encodingLoop;
    RoomServices& services;
    const FailureHandler onFailure;

    // On the encoding loop.
    std::array<TierState, tierCount> tiers;
    FanOut::SharedSnapshots listeners;
    std::uint64_t generation = 0;
    std::vector<SharedBytes> frames; // one packet's frames of one tier, reused
    std::unique_ptr<LoopTimer> quietTimer;
    Clock::time_point lastArrival {};
    std::chrono::microseconds widestGap {};      // between packets, this second
    std::chrono::microseconds widestGapBefore {}; // and the second before
    Clock::time_point gapWindowStart {};

    std::atomic<std::size_t> runningEncoders { 0 };
    std::atomic<std::size_t> packetsWaiting { 0 };
    bool restartAfterDrop = false; // on the control loop
    std::atomic<std::uint64_t> encoderNanoseconds { 0 };
};
} // namespace orra::relay
