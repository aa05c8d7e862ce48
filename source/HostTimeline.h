// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The host's transport beside the stream: read on the audio thread for each
// block that enters the ring, handed to the reader thread through a
// lock-free queue, and sent by it as timeline datagrams when the transport
// changes and at least once a second.

#include "TimelineDatagram.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>

namespace orra
{
// What a block's PositionInfo says, in the datagram's terms: fields the host
// did not give stay empty, and so does any that is not finite or in range
// (a NaN tempo, a signature of 0). Allocates nothing.
protocol::HostTimeline timelineFromPosition (const juce::AudioPlayHead::PositionInfo& position);

// One block's transport, at the ring frame where the block's audio entered.
struct TimelineSnapshot
{
    int64_t ringFrame = 0;
    protocol::HostTimeline timeline;
};

// Single producer (the audio thread), single consumer (the reader). A push
// when full drops that snapshot: the next one says as much.
class TimelineQueue
{
public:
    static constexpr int capacity = 256;

    bool push (const TimelineSnapshot& snapshot);
    // Calls take (snapshot) for each waiting snapshot, oldest first.
    template <typename Take>
    void drain (Take&& take)
    {
        const auto scope = fifo.read (fifo.getNumReady());
        scope.forEach ([&] (int index) { take (slots[(size_t) index]); });
    }
    void reset() { fifo.reset(); }

private:
    juce::AbstractFifo fifo { capacity };
    std::array<TimelineSnapshot, capacity> slots {};
};

// Decides which snapshots the reader sends: the first, every change of the
// transport (start, stop, recording, a locate or a loop wrap, a tempo, a
// signature or a loop change), and one at least every heartbeatFrames while
// nothing changes. Changes closer together than minSpacingFrames wait, and
// the snapshot sent once the spacing allows is the latest.
class TimelineChanges
{
public:
    TimelineChanges (double sampleRate, double heartbeatSeconds = 1.0, double minSpacingSeconds = 0.1);

    // Whether to send this snapshot (its streamFrame says where it applies)
    // now; the caller then calls sent (timeline) once it has.
    bool shouldSend (const protocol::HostTimeline& timeline);
    void sent (const protocol::HostTimeline& timeline);
    void reset();

    // Whether next is a change from previous, frames later, at sampleRate.
    static bool isChange (const protocol::HostTimeline& previous, const protocol::HostTimeline& next, double sampleRate);

private:
    const double sampleRate;
    const int64_t heartbeatFrames;
    const int64_t minSpacingFrames;
    bool anySent = false;
    bool hasPrevious = false;
    bool holding = false;
    protocol::HostTimeline previous;
    protocol::HostTimeline lastSent;
};
} // namespace orra
