// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// A host's transport for the console streamer and the tests: playing from a
// bar at a tempo and time signature, optionally jumping to another bar at a
// given time (a locate) and cycling between two bars (a loop). Bars count
// from 1, as a DAW shows them.

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <optional>

struct TransportSettings
{
    double bpm = 120.0;
    int numerator = 4;
    int denominator = 4;
    double startBar = 1.0;
    std::optional<double> locateAtSeconds; // when the locate happens, in stream time
    double locateToBar = 1.0;
    std::optional<double> loopStartBar; // with loopEndBar: the cycle
    std::optional<double> loopEndBar;
};

class SimulatedTransport final : public juce::AudioPlayHead
{
public:
    SimulatedTransport (TransportSettings settings, double sampleRate);

    juce::Optional<PositionInfo> getPosition() const override;

    // The next block starts frames later.
    void advance (int frames);

    double quartersPerBar() const;
    double ppqOfBar (double bar) const;

private:
    const TransportSettings settings;
    const double sampleRate;
    int64_t framesPlayed = 0;
    double ppq = 0; // where the current block starts
    bool located = false;
};
