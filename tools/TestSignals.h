// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

// A source of stereo audio, rendered block by block.
class SignalSource
{
public:
    virtual ~SignalSource() = default;
    virtual void render (juce::AudioBuffer<float>& block) = 0;
};

// A steady sine in both channels.
std::unique_ptr<SignalSource> makeTone (double sampleRate, double frequency, float amplitude);

// A short looping tune: a plucked melody over a bass line and soft chords.
std::unique_ptr<SignalSource> makeDemo (double sampleRate, float amplitude);

// A WAV file, looped; mono files play in both channels. nullptr if unreadable.
std::unique_ptr<SignalSource> makeWavFile (const juce::File& file, double& fileSampleRate, juce::String& error);
