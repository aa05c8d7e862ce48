#pragma once

#include "PluginProcessor.h"

#include <chrono>
#include <functional>
#include <thread>

namespace orra::test
{
// A buffer whose every sample is distinct and traceable: channel c, frame i
// holds firstValue + c * 1000 + i.
inline juce::AudioBuffer<float> makeRampBuffer (int channels, int frames, float firstValue = 1.0f)
{
    juce::AudioBuffer<float> buffer (channels, frames);

    for (int channel = 0; channel < channels; ++channel)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (channel, i, firstValue + static_cast<float> (channel * 1000 + i));

    return buffer;
}

inline juce::AudioBuffer<float> makeNoiseBuffer (int channels, int frames, juce::Random& random, float amplitude = 1.0f)
{
    juce::AudioBuffer<float> buffer (channels, frames);

    for (int channel = 0; channel < channels; ++channel)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (channel, i, amplitude * (2.0f * random.nextFloat() - 1.0f));

    return buffer;
}

inline void process (OrraQueltoAudioProcessor& processor, juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
}

// Polls until the condition holds or the timeout passes; returns the condition.
inline bool eventually (const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds (3000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
            return true;

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    return condition();
}
} // namespace orra::test
