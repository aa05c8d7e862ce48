// SPDX-License-Identifier: AGPL-3.0-or-later
#include "SimulatedTransport.h"

#include <cmath>

// Models a host's play position as one number, ppq in quarter notes, from which getPosition
// derives the bar start, seconds and samples. A caller processes a block, then passes its length
// to advance, which moves ppq and applies first the locate, then the loop.
SimulatedTransport::SimulatedTransport (TransportSettings s, double rate)
    : settings (s), sampleRate (rate)
{
    ppq = ppqOfBar (settings.startBar);
}

double SimulatedTransport::quartersPerBar() const
{
    // 6/8 gives 6 * 4 / 8 = 3 quarter notes.
    return settings.numerator * 4.0 / settings.denominator;
}

double SimulatedTransport::ppqOfBar (double bar) const
{
    return (bar - 1.0) * quartersPerBar();
}

juce::Optional<juce::AudioPlayHead::PositionInfo> SimulatedTransport::getPosition() const
{
    PositionInfo info;
    info.setIsPlaying (true);
    info.setBpm (settings.bpm);
    info.setTimeSignature (TimeSignature { settings.numerator, settings.denominator });
    info.setPpqPosition (ppq);
    info.setPpqPositionOfLastBarStart (std::floor (ppq / quartersPerBar()) * quartersPerBar());
    const auto seconds = ppq * 60.0 / settings.bpm;
    info.setTimeInSeconds (seconds);
    info.setTimeInSamples (static_cast<int64_t> (std::llround (seconds * sampleRate)));
    if (settings.loopStartBar && settings.loopEndBar)
    {
        info.setIsLooping (true);
        info.setLoopPoints (LoopPoints { ppqOfBar (*settings.loopStartBar), ppqOfBar (*settings.loopEndBar) });
    }
    return info;
}

void SimulatedTransport::advance (int frames)
{
    framesPlayed += frames;
    ppq += frames / sampleRate * settings.bpm / 60.0;

    // framesPlayed keeps counting through jumps, so located is what limits this to one jump.
    if (settings.locateAtSeconds && ! located && framesPlayed >= *settings.locateAtSeconds * sampleRate)
    {
        located = true;
        ppq = ppqOfBar (settings.locateToBar);
    }
    // Carries the overshoot into the next pass: looping bars 2 to 3 in 4/4, 8.01 becomes 4.01.
    if (settings.loopStartBar && settings.loopEndBar && ppq >= ppqOfBar (*settings.loopEndBar))
        ppq = ppqOfBar (*settings.loopStartBar) + (ppq - ppqOfBar (*settings.loopEndBar));
}
