// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "Eventually.h"
#include "PluginProcessor.h"


namespace orra::test
{
// A buffer whose every sample is distinct and traceable: channel c, frame i
// holds firstValue + c * 1000 + i.
inline juce::AudioBuffer<float> makeRampBuffer (int channels, int frames, float firstValue = 1.0f)
{
    // With firstValue 1, channel 0 starts 1, 2, 3 and channel 1 starts 1001, 1002, 1003. Keep
    // frames at 1000 or fewer when channels must not share values: frame 1000 of channel 0 would
    // also be 1001.
    juce::AudioBuffer<float> buffer (channels, frames);

    for (int channel = 0; channel < channels; ++channel)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (channel, i, firstValue + static_cast<float> (channel * 1000 + i));

    return buffer;
}

// nextFloat() lies in [0, 1), so samples fall between -amplitude and amplitude. The caller owns
// the generator, so a fixed seed repeats the same noise.
inline juce::AudioBuffer<float> makeNoiseBuffer (int channels, int frames, juce::Random& random, float amplitude = 1.0f)
{
    juce::AudioBuffer<float> buffer (channels, frames);

    for (int channel = 0; channel < channels; ++channel)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (channel, i, amplitude * (2.0f * random.nextFloat() - 1.0f));

    return buffer;
}

// Processes the buffer in place with no MIDI events.
inline void process (OrraQueltoAudioProcessor& processor, juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
}

} // namespace orra::test
