// SPDX-License-Identifier: AGPL-3.0-or-later
#include "HostTimeline.h"

#include <cmath>

namespace orra
{
namespace
{
// Turns the host's transport into timelines and picks the ones to send. timelineFromPosition
// copies the optional values that pass the checks above it and does not set streamFrame, which the
// change detection measures by. TimelineQueue::push hands a snapshot over without waiting.
// shouldSend compares each timeline with the one before it through isChange, and sent records what
// went out, the point from which spacing and heartbeat are counted.
bool finite (double value) { return std::isfinite (value); }

bool validTempo (double bpm)
{
    return finite (bpm) && bpm >= protocol::minTimelineTempo && bpm <= protocol::maxTimelineTempo;
}

bool validSignatureValue (int value) { return value >= 1 && value <= protocol::maxTimeSignatureValue; }

// A power of two has a single bit set, so clearing the lowest one leaves nothing: 8 & 7 is 0, but
// 6 & 5 is 4.
bool isPowerOfTwo (int value) { return value > 0 && (value & (value - 1)) == 0; }

double fpsOf (juce::AudioPlayHead::FrameRate rate)
{
    return rate.getEffectiveRate();
}
} // namespace

protocol::HostTimeline timelineFromPosition (const juce::AudioPlayHead::PositionInfo& position)
{
    protocol::HostTimeline timeline;
    timeline.playing = position.getIsPlaying();
    timeline.recording = position.getIsRecording();
    timeline.looping = position.getIsLooping();

    if (const auto samples = position.getTimeInSamples())
        timeline.timeInSamples = *samples;
    if (const auto seconds = position.getTimeInSeconds(); seconds && finite (*seconds))
        timeline.timeInSeconds = *seconds;
    if (const auto ppq = position.getPpqPosition(); ppq && finite (*ppq))
        timeline.ppqPosition = *ppq;
    // A NaN tempo is unequal even to itself, so one let through would make isChange report a
    // change at every block.
    if (const auto bpm = position.getBpm(); bpm && validTempo (*bpm))
        timeline.bpm = *bpm;
    if (const auto signature = position.getTimeSignature();
        signature && validSignatureValue (signature->numerator) && validSignatureValue (signature->denominator)
        && isPowerOfTwo (signature->denominator))
        timeline.signature = protocol::TimeSignature { signature->numerator, signature->denominator };
    if (const auto bar = position.getPpqPositionOfLastBarStart(); bar && finite (*bar))
        timeline.barStartPpq = *bar;
    if (const auto loop = position.getLoopPoints(); loop && finite (loop->ppqStart) && finite (loop->ppqEnd)
                                                    && loop->ppqEnd > loop->ppqStart)
        timeline.loop = protocol::LoopPoints { loop->ppqStart, loop->ppqEnd };
    if (const auto rate = position.getFrameRate())
        if (const auto fps = fpsOf (*rate); finite (fps) && fps > 0.0 && fps <= protocol::maxTimelineFrameRate)
            timeline.frameRate = fps;
    if (const auto origin = position.getEditOriginTime(); origin && finite (*origin))
        timeline.editOriginSeconds = *origin;
    return timeline;
}

bool TimelineQueue::push (const TimelineSnapshot& snapshot)
{
    // The scope publishes the slot when it is destroyed, after the copy, so the reader never sees
    // a half-written snapshot. AbstractFifo keeps one slot free, so 255 can wait.
    const auto scope = fifo.write (1);
    if (scope.blockSize1 + scope.blockSize2 == 0)
        return false;
    scope.forEach ([&] (int index) { slots[(size_t) index] = snapshot; });
    return true;
}

// A rate of zero, below zero or NaN falls back to 48000. The frame counts read the sampleRate
// member, which must therefore stay declared before them.
TimelineChanges::TimelineChanges (double rate, double heartbeatSeconds, double minSpacingSeconds)
    : sampleRate (rate > 0.0 ? rate : 48000.0),
      heartbeatFrames (static_cast<int64_t> (sampleRate * heartbeatSeconds)),
      minSpacingFrames (static_cast<int64_t> (sampleRate * minSpacingSeconds))
{
}

void TimelineChanges::reset()
{
    // With the flags down the old timelines are not read, and the next one is sent whatever the
    // spacing.
    anySent = hasPrevious = holding = false;
}

bool TimelineChanges::isChange (const protocol::HostTimeline& previous, const protocol::HostTimeline& next, double rate)
{
    if (previous.playing != next.playing || previous.recording != next.recording || previous.looping != next.looping)
        return true;
    if (previous.bpm != next.bpm || previous.signature != next.signature || previous.loop != next.loop
        || previous.frameRate != next.frameRate || previous.editOriginSeconds != next.editOriginSeconds)
        return true;
    if (previous.ppqPosition.has_value() != next.ppqPosition.has_value()
        || previous.timeInSamples.has_value() != next.timeInSamples.has_value())
        return true;

    // A locate or a loop wrap: the position moved otherwise than the stream
    // did (by more than a millisecond's worth), or moved while stopped.
    const auto elapsedFrames = static_cast<double> (next.streamFrame - previous.streamFrame);
    const auto moving = previous.playing ? elapsedFrames : 0.0;
    if (previous.timeInSamples && next.timeInSamples)
    {
        // At 48000 Hz the tolerance is 48 samples: 480 frames on, a playing transport that moved
        // 480 fits, and one that went back 96000 has jumped.
        const auto moved = static_cast<double> (*next.timeInSamples - *previous.timeInSamples);
        if (std::abs (moved - moving) > rate / 1000.0)
            return true;
    }
    if (previous.ppqPosition && next.ppqPosition)
    {
        const auto bpm = previous.bpm.value_or (120.0);
        // In quarter notes: 480 frames at 48000 Hz and 120 bpm make 0.02, with 0.002 allowed
        // either way.
        const auto expected = moving / rate * bpm / 60.0;
        const auto moved = *next.ppqPosition - *previous.ppqPosition;
        if (std::abs (moved - expected) > bpm / 60.0 / 1000.0)
            return true;
    }
    return false;
}

bool TimelineChanges::shouldSend (const protocol::HostTimeline& timeline)
{
    const auto changed = ! hasPrevious || isChange (previous, timeline, sampleRate);
    // Stored on every call, sent or not, so a jump shows up in one comparison only; holding keeps
    // it pending after that.
    previous = timeline;
    hasPrevious = true;

    if (! anySent)
        return true;
    const auto sinceSent = timeline.streamFrame - lastSent.streamFrame;
    if (changed || holding)
    {
        // With a spacing of 4800 frames, a change 1000 frames after the last send is held, and the
        // first timeline at 4800 or later goes out even if nothing changed since.
        holding = sinceSent < minSpacingFrames;
        return ! holding;
    }
    return sinceSent >= heartbeatFrames;
}

void TimelineChanges::sent (const protocol::HostTimeline& timeline)
{
    lastSent = timeline;
    anySent = true;
    holding = false;
}
} // namespace orra
