// SPDX-License-Identifier: AGPL-3.0-or-later
#include "TestSignals.h"

#include <cmath>

namespace
{
// Produces the test audio behind one interface: a computed sine, a computed tune or a looped file.
// Each source keeps its own position between render calls, so consecutive blocks join up whatever
// their sizes, and none of them looks at a clock; pacing is left to the caller. The classes are
// hidden in the unnamed namespace, and the factory functions at the end hand them out.
constexpr double twoPi = juce::MathConstants<double>::twoPi;

class Tone final : public SignalSource
{
public:
    Tone (double rate, double frequency, float amplitudeToUse)
        : increment (twoPi * frequency / rate), amplitude (amplitudeToUse) {}

    void render (juce::AudioBuffer<float>& block) override
    {
        for (int i = 0; i < block.getNumSamples(); ++i)
        {
            const auto value = amplitude * static_cast<float> (std::sin (phase));
            for (int channel = 0; channel < block.getNumChannels(); ++channel)
                block.setSample (channel, i, value);
            // Wrapping keeps the phase below one turn, so precision doesn't fade in a long run. At
            // 440 Hz and 48000 Hz each frame adds about 0.0576 radians, a full turn in roughly 109
            // frames.
            phase = std::fmod (phase + increment, twoPi);
        }
    }

private:
    double phase = 0.0;
    const double increment;
    const float amplitude;
};

// Every sample is computed from the running frame position alone, so there is no other state to
// keep in step. The block needs at least one channel.
class Demo final : public SignalSource
{
public:
    Demo (double rateToUse, float amplitudeToUse) : rate (rateToUse), amplitude (amplitudeToUse) {}

    void render (juce::AudioBuffer<float>& block) override
    {
        // A minor pentatonic melody, eight notes a bar at 112 bpm, over a root-fifth bass.
        static constexpr int melody[] = { 0, 3, 5, 7, 10, 7, 5, 3, 0, 3, 7, 12, 10, 7, 5, 3 };
        // Both tables hold semitone offsets, the melody's from 440 Hz and the bass's from 110 Hz;
        // -2 gives about 98 Hz. A bass entry lasts four notes, so the whole pattern repeats after
        // 32 notes, two passes of the melody.
        static constexpr int bass[] = { 0, 0, 5, 5, -2, -2, 3, 3 };
        // Rounded down to whole frames: 12857 at 48000 Hz. It must not reach zero, as the position
        // is divided by it.
        const auto noteLength = static_cast<int64_t> (rate * 60.0 / 112.0 / 2.0);

        for (int i = 0; i < block.getNumSamples(); ++i, ++position)
        {
            const auto note = position / noteLength;
            // Time since the note began drives the decays, while t runs on for the oscillators.
            // The pluck falls to about a fifth before the next note restarts it.
            const auto inNote = static_cast<double> (position % noteLength) / rate;
            const auto t = static_cast<double> (position) / rate;

            const auto melodyFrequency = 440.0 * std::pow (2.0, melody[note % 16] / 12.0);
            const auto pluck = std::exp (-inNote * 6.0) * (std::sin (twoPi * melodyFrequency * t)
                                                            + 0.3 * std::sin (twoPi * 2.0 * melodyFrequency * t));
            const auto bassFrequency = 110.0 * std::pow (2.0, bass[(note / 4) % 8] / 12.0);
            const auto low = 0.6 * std::sin (twoPi * bassFrequency * t) * (0.6 + 0.4 * std::exp (-inNote * 3.0));
            const auto pad = 0.15 * (std::sin (twoPi * bassFrequency * 2.0 * t) + std::sin (twoPi * bassFrequency * 3.0 * t));

            // Only the melody is weighted differently per channel, leaving the bass and chords in
            // the centre.
            const auto left = amplitude * static_cast<float> (0.5 * pluck + 0.35 * low + pad);
            const auto right = amplitude * static_cast<float> (0.35 * pluck + 0.35 * low + pad);
            block.setSample (0, i, left);
            if (block.getNumChannels() > 1)
                block.setSample (1, i, right);
        }
    }

private:
    const double rate;
    const float amplitude;
    int64_t position = 0;
};

class WavFile final : public SignalSource
{
public:
    explicit WavFile (std::unique_ptr<juce::AudioFormatReader> readerToUse) : reader (std::move (readerToUse)) {}

    void render (juce::AudioBuffer<float>& block) override
    {
        int done = 0;
        while (done < block.getNumSamples())
        {
            // Rewinding before each read keeps count at one or more, so the loop advances. With a
            // 1000-frame file and 512-frame blocks, the second call reads 488 frames, rewinds and
            // reads 24 more.
            if (position >= reader->lengthInSamples)
                position = 0;

            const auto count = static_cast<int> (std::min<int64_t> (block.getNumSamples() - done, reader->lengthInSamples - position));
            reader->read (&block, done, count, position, true, true);
            position += count;
            done += count;
        }

        if (reader->numChannels == 1 && block.getNumChannels() > 1)
            block.copyFrom (1, 0, block, 0, 0, block.getNumSamples());
    }

private:
    std::unique_ptr<juce::AudioFormatReader> reader;
    int64_t position = 0;
};
} // namespace

std::unique_ptr<SignalSource> makeTone (double sampleRate, double frequency, float amplitude)
{
    return std::make_unique<Tone> (sampleRate, frequency, amplitude);
}

std::unique_ptr<SignalSource> makeDemo (double sampleRate, float amplitude)
{
    return std::make_unique<Demo> (sampleRate, amplitude);
}

std::unique_ptr<SignalSource> makeWavFile (const juce::File& file, double& fileSampleRate, juce::String& error)
{
    juce::WavAudioFormat wav;
    // The reader takes over the raw stream, hence release(); the true flag has the stream deleted
    // if no reader can be made.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));

    // An empty file is refused too, because WavFile::render would never fill a block from it.
    if (reader == nullptr || reader->lengthInSamples <= 0)
    {
        error = "cannot read a WAV file from " + file.getFullPathName();
        return nullptr;
    }

    // Written only on success. Nothing here resamples, so the caller has to play at this rate to
    // keep the file's pitch.
    fileSampleRate = reader->sampleRate;
    return std::make_unique<WavFile> (std::move (reader));
}
