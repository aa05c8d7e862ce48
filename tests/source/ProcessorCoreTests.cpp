// SPDX-License-Identifier: AGPL-3.0-or-later
#include "helpers/ProcessorTestAccess.h"
#include "helpers/TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace orra::test;

namespace
{
using Set = juce::AudioChannelSet;

struct LayoutCase
{
    const char* name;
    Set input;
    Set output;
    bool accepted;
};

// Builds a layout with exactly one input bus and one output bus. A disabled set still adds a bus,
// one with zero channels, so the disabled rows test an empty bus and not a missing one.
OrraQueltoAudioProcessor::BusesLayout makeLayout (const Set& input, const Set& output)
{
    OrraQueltoAudioProcessor::BusesLayout layout;
    layout.inputBuses.add (input);
    layout.outputBuses.add (output);
    return layout;
}
} // namespace

TEST (ProcessorCore, AcceptsOnlyMatchingMonoOrStereoLayouts)
{
    // The rows separate the two conditions. Mono/stereo and stereo/mono use widths that are fine
    // alone but differ, while quad, 5.1 and LCR match on both sides and are refused for their
    // width. Disabled/disabled also matches, so equality alone is not enough to be accepted.
    const LayoutCase cases[] = {
        { "mono/mono", Set::mono(), Set::mono(), true },
        { "stereo/stereo", Set::stereo(), Set::stereo(), true },
        { "mono/stereo", Set::mono(), Set::stereo(), false },
        { "stereo/mono", Set::stereo(), Set::mono(), false },
        { "quad/quad", Set::quadraphonic(), Set::quadraphonic(), false },
        { "5.1/5.1", Set::create5point1(), Set::create5point1(), false },
        { "LCR/LCR", Set::createLCR(), Set::createLCR(), false },
        { "disabled/disabled", Set::disabled(), Set::disabled(), false },
        { "disabled/stereo", Set::disabled(), Set::stereo(), false },
    };

    OrraQueltoAudioProcessor processor;

    for (const auto& c : cases)
        EXPECT_EQ (processor.checkBusesLayoutSupported (makeLayout (c.input, c.output)), c.accepted) << c.name;
}

TEST (ProcessorCore, IdentityAndHostAnswers)
{
    OrraQueltoAudioProcessor processor;

    EXPECT_EQ (processor.getName(), "Orra Quelto");
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (0), "Untitled");
    // Renaming has to be accepted without effect: the single program keeps its fixed name, as the
    // repeated check shows.
    processor.changeProgramName (0, "Renamed");
    EXPECT_EQ (processor.getProgramName (0), "Untitled");
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_TRUE (processor.getParameters().isEmpty());
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");
    // These are the defaults before any host negotiates a layout: one stereo bus each way.
    EXPECT_EQ (processor.getMainBusNumInputChannels(), 2);
    EXPECT_EQ (processor.getMainBusNumOutputChannels(), 2);
    EXPECT_FALSE (processor.isTestStreamRunning());
    EXPECT_EQ (processor.getRoomCode(), "default");
}

// The room code and the stream switch are moved off their defaults first, so a restore or a reset
// to defaults would both show up in the final checks.
TEST (ProcessorCore, StateIsNeitherWrittenNorRead)
{
    OrraQueltoAudioProcessor processor;
    processor.setRoomCode ("studio");
    processor.startTestStream();

    juce::MemoryBlock state;
    processor.getStateInformation (state);
    // The block starts empty, so a size of zero shows that nothing was appended to it.
    EXPECT_EQ (state.getSize(), 0u);

    // The fixed seed gives the same garbage on every run, which keeps a failure repeatable.
    juce::Random random (7);
    juce::MemoryBlock garbage (1024);
    random.fillBitsRandomly (garbage.getData(), garbage.getSize());
    processor.setStateInformation (garbage.getData(), static_cast<int> (garbage.getSize()));
    // A null pointer with size zero must be as harmless as the garbage above.
    processor.setStateInformation (nullptr, 0);

    EXPECT_EQ (processor.getRoomCode(), "studio");
    EXPECT_TRUE (processor.isTestStreamRunning());
    processor.stopTestStream();
}

// The level is one RMS over all channels pooled together, not a maximum or an average of
// per-channel levels. For one full and one silent channel of 512 frames, the squares sum to 512
// over 1024 samples, giving sqrt(0.5), about 0.707; averaging the channel levels would give 0.5.
TEST (ProcessorCore, RmsLevelOverAllSamplesOfAllChannels)
{
    struct RmsCase
    {
        const char* name;
        std::vector<float> channelValues; // each channel constant
        int frames;
        float expected;
    };

    // The last two rows have no samples to divide by, and must give 0 instead of NaN.
    const RmsCase cases[] = {
        { "silence", { 0.0f, 0.0f }, 512, 0.0f },
        { "constant half", { 0.5f, 0.5f }, 512, 0.5f },
        { "one channel full, one silent", { 1.0f, 0.0f }, 512, std::sqrt (0.5f) },
        { "mono full scale", { 1.0f }, 64, 1.0f },
        { "eight channels, one at full scale", { 1.0f, 0, 0, 0, 0, 0, 0, 0 }, 100, std::sqrt (1.0f / 8.0f) },
        { "zero frames", { 1.0f, 1.0f }, 0, 0.0f },
        { "zero channels", {}, 256, 0.0f },
    };

    for (const auto& c : cases)
    {
        // The channel count comes from the list length, so the empty list makes a buffer without
        // channels and the fill loop is skipped.
        juce::AudioBuffer<float> buffer (static_cast<int> (c.channelValues.size()), c.frames);

        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (channel), c.channelValues[(size_t) channel], c.frames);

        EXPECT_FLOAT_EQ (OrraQueltoAudioProcessor::calculateRmsLevel (buffer), c.expected) << c.name;
    }

    // At 1000 Hz and 48000 samples the sine completes exactly 1000 cycles, so no partial cycle
    // biases the result and the RMS is 1/sqrt(2).
    juce::AudioBuffer<float> sine (2, 48000);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < 48000; ++i)
            sine.setSample (channel, i, static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * i / 48000.0)));

    EXPECT_NEAR (OrraQueltoAudioProcessor::calculateRmsLevel (sine), 0.70710678f, 1.0e-5f);
}

// Runs several rates, widths and block sizes, and compares each processed block with a copy as raw
// bytes. A float comparison would be too weak, because -0.0f equals 0.0f.
TEST (ProcessorCore, PassesAudioThroughBitForBitAndMeters)
{
    struct PassCase
    {
        int channels;
        double sampleRate;
        int blockSize;
    };

    const PassCase cases[] = {
        { 2, 44100.0, 1 }, { 2, 48000.0, 64 }, { 1, 96000.0, 512 }, { 2, 192000.0, 4096 }, { 1, 22050.0, 1000 },
    };

    // One generator serves all cases, so each block gets fresh noise while the fixed seed keeps
    // the whole run repeatable.
    juce::Random random (1234);

    for (const auto& c : cases)
    {
        OrraQueltoAudioProcessor processor;
        processor.prepareToPlay (c.sampleRate, c.blockSize);

        for (int block = 0; block < 8; ++block)
        {
            auto buffer = makeNoiseBuffer (c.channels, c.blockSize, random, 4.0f);
            // Values a gain stage or denormal flush would change.
            buffer.setSample (0, 0, -0.0f);
            // A one-sample block has no index 1 to write to.
            if (c.blockSize > 1)
                buffer.setSample (0, 1, std::numeric_limits<float>::denorm_min());

            // Processing happens in place, so the reference copy must be taken first.
            juce::AudioBuffer<float> original (buffer);
            process (processor, buffer);

            for (int channel = 0; channel < c.channels; ++channel)
                ASSERT_EQ (std::memcmp (buffer.getReadPointer (channel), original.getReadPointer (channel),
                                        sizeof (float) * (size_t) c.blockSize),
                           0)
                    << "channels " << c.channels << " block " << c.blockSize;

            EXPECT_FLOAT_EQ (processor.getInputLevel(), OrraQueltoAudioProcessor::calculateRmsLevel (original));
            // The audio is unchanged, so both meters must agree exactly, with no float tolerance.
            EXPECT_EQ (processor.getInputLevel(), processor.getOutputLevel());
        }

        processor.releaseResources();
    }
}

TEST (ProcessorCore, BypassLeavesAudioMetersAndCaptureAlone)
{
    OrraQueltoAudioProcessor processor;
    processor.prepareToPlay (48000.0, 512);

    // A normal block comes first, so that the meter and the ring hold something that a bypassed
    // block could disturb.
    auto metered = makeRampBuffer (2, 512, 0.001f);
    process (processor, metered);
    const auto level = processor.getInputLevel();

    // What a host's bypass calls instead of processBlock.
    juce::Random random (9);
    auto bypassed = makeNoiseBuffer (2, 512, random);
    const auto original = bypassed;
    juce::MidiBuffer midi;
    processor.processBlockBypassed (bypassed, midi);

    for (int channel = 0; channel < 2; ++channel)
        EXPECT_EQ (std::memcmp (bypassed.getReadPointer (channel), original.getReadPointer (channel), sizeof (float) * 512), 0);
    EXPECT_EQ (processor.getInputLevel(), level);
    // Still the 512 frames of the first block; capturing the bypassed one as well would make it
    // 1024.
    EXPECT_EQ (OrraQueltoProcessorTestAccess::framesWaiting (processor), 512);
    processor.releaseResources();
}

// Covers two ways to reset: preparing again without a release in between, and releasing. Both zero
// the meters and the fill figure, but only preparing empties the ring.
TEST (ProcessorCore, ReleaseClearsFiguresAndPrepareTwiceKeepsOneReader)
{
    OrraQueltoAudioProcessor processor;
    processor.prepareToPlay (48000.0, 512);
    EXPECT_TRUE (OrraQueltoProcessorTestAccess::isReaderRunning (processor));

    // The block is far larger than the 512 announced to prepareToPlay and is still captured whole:
    // 4800 frames at 48000 Hz are 100 ms.
    auto buffer = makeRampBuffer (2, 4800, 0.001f);
    process (processor, buffer);
    EXPECT_GT (processor.getInputLevel(), 0.0f);
    EXPECT_EQ (processor.getBufferFillMilliseconds(), 100);

    processor.prepareToPlay (48000.0, 512);
    EXPECT_TRUE (OrraQueltoProcessorTestAccess::isReaderRunning (processor));
    EXPECT_EQ (processor.getInputLevel(), 0.0f);
    EXPECT_EQ (processor.getBufferFillMilliseconds(), 0);
    EXPECT_EQ (OrraQueltoProcessorTestAccess::framesWaiting (processor), 0);

    // Fills the meters and the ring again, so the zeros after the release come from the release
    // and not from the second preparation.
    process (processor, buffer);
    processor.releaseResources();

    EXPECT_FALSE (OrraQueltoProcessorTestAccess::isReaderRunning (processor));
    EXPECT_EQ (processor.getInputLevel(), 0.0f);
    EXPECT_EQ (processor.getOutputLevel(), 0.0f);
    EXPECT_EQ (processor.getBufferFillMilliseconds(), 0);
    EXPECT_EQ (processor.getReaderActivePercent(), 0);
    // Released audio stays in the ring until the next preparation.
    EXPECT_EQ (OrraQueltoProcessorTestAccess::framesWaiting (processor), 4800);
}

TEST (ProcessorCore, CreatesItsEditorThroughTheFactory)
{
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
    // Fatal on purpose: the lines below dereference the processor.
    ASSERT_NE (dynamic_cast<OrraQueltoAudioProcessor*> (processor.get()), nullptr);

    std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getWidth(), 560);
    EXPECT_EQ (editor->getHeight(), 610);
    // The editor refers to its processor, so it has to be destroyed first.
    editor.reset();
}
