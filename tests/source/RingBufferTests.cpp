// SPDX-License-Identifier: AGPL-3.0-or-later
#include "helpers/ProcessorTestAccess.h"
#include "helpers/TestHelpers.h"

#include <gtest/gtest.h>

#include <limits>

using namespace orra::test;

// The ring holds ten seconds at the rate cut to an integer, so 96000.7 becomes 96000 and 960000
// frames. Zero, negative and NaN rates fall back to 48000. A positive rate that is unusable gives
// size 0 instead: 0.5 cuts to 0, and 1.0e9 would need more frames than an int can count.
TEST (RingBuffer, SizesFollowTheSampleRate)
{
    struct RateCase
    {
        double rate;
        int expectedRate;
        int expectedSize;
    };

    const RateCase cases[] = {
        { 48000.0, 48000, 480000 },
        { 44100.0, 44100, 441000 },
        { 96000.7, 96000, 960000 },
        { 192000.0, 192000, 1920000 },
        { 0.0, 48000, 480000 },
        { -1.0, 48000, 480000 },
        { std::numeric_limits<double>::quiet_NaN(), 48000, 480000 },
        { -std::numeric_limits<double>::infinity(), 48000, 480000 },
        // Unusable rates switch capture off instead of overflowing or allocating gigabytes.
        { 0.5, 0, 0 },
        { 1.0e9, 0, 0 },
        { 3.0e10, 0, 0 },
        { std::numeric_limits<double>::infinity(), 0, 0 },
    };

    for (const auto& c : cases)
    {
        OrraQueltoAudioProcessor processor;
        processor.prepareToPlay (c.rate, 512);
        EXPECT_EQ (OrraQueltoProcessorTestAccess::sampleRate (processor), c.expectedRate) << c.rate;
        EXPECT_EQ (OrraQueltoProcessorTestAccess::ringSize (processor), c.expectedSize) << c.rate;

        // Without a ring the block must still pass through, with nothing captured. Otherwise all
        // 512 frames stay waiting, because the test stream was never started and nothing drains
        // them.
        auto block = makeRampBuffer (2, 512);
        process (processor, block);
        EXPECT_EQ (OrraQueltoProcessorTestAccess::framesWaiting (processor), c.expectedSize > 0 ? 512 : 0) << c.rate;
        processor.releaseResources();
    }
}

// The fill is frames * 1000 / rate with the fraction dropped. At 48000 Hz, 47 frames are 0.98 ms
// and read 0, while 255 and 256 frames are 5.31 and 5.33 ms and both read 5.
TEST (RingBuffer, FillMillisecondsCutTowardZero)
{
    struct FillCase
    {
        double rate;
        int frames;
        int expectedMs;
    };

    const FillCase cases[] = {
        { 48000.0, 0, 0 }, { 48000.0, 47, 0 }, { 48000.0, 255, 5 }, { 48000.0, 256, 5 }, { 44100.0, 44100, 1000 },
    };

    for (const auto& c : cases)
    {
        OrraQueltoAudioProcessor processor;
        processor.prepareToPlay (c.rate, 512);
        auto block = makeRampBuffer (2, c.frames);
        process (processor, block);
        EXPECT_EQ (processor.getBufferFillMilliseconds(), c.expectedMs) << c.frames << " frames at " << c.rate;
        processor.releaseResources();
    }
}

// A full ring refuses new audio and never overwrites old audio. It holds one frame less than its
// size, so 479999 of 480000.
TEST (RingBuffer, OverflowKeepsTheOldestAudioAndDropsTheRest)
{
    OrraQueltoAudioProcessor processor;
    processor.prepareToPlay (48000.0, 4096);

    // 600000 frames in blocks of 1000: the first 479999 are kept, in order.
    constexpr int blockSize = 1000;
    // The block starting at 479000 finds room for 999 frames, so it is stored in part and loses
    // only its last frame. The 120 blocks after it are dropped whole.
    for (int start = 0; start < 600000; start += blockSize)
    {
        auto block = makeRampBuffer (2, blockSize, static_cast<float> (start));
        process (processor, block);
    }

    EXPECT_EQ (OrraQueltoProcessorTestAccess::framesWaiting (processor), 479999);
    // 479999 frames are 9999.98 ms, cut to 9999.
    EXPECT_EQ (processor.getBufferFillMilliseconds(), 9999);

    juce::AudioBuffer<float> waiting;
    OrraQueltoProcessorTestAccess::copyWaitingFrames (processor, waiting);

    for (int i = 0; i < waiting.getNumSamples(); ++i)
    {
        // Ramp values stay exact in float below 2^24.
        ASSERT_EQ (waiting.getSample (0, i), static_cast<float> (i)) << i;
        ASSERT_EQ (waiting.getSample (1, i), static_cast<float> (1000 + i)) << i;
    }

    // Even a small block finds no room now, since nothing has been read out in between.
    auto more = makeRampBuffer (2, 64, -5.0f);
    process (processor, more);
    EXPECT_EQ (OrraQueltoProcessorTestAccess::framesWaiting (processor), 479999);
    processor.releaseResources();
}

// The ring is always stereo. A mono block fills both sides, and from a wider block only the first
// two channels are kept.
TEST (RingBuffer, MonoIsDuplicatedAndExtraChannelsAreIgnored)
{
    OrraQueltoAudioProcessor processor;
    processor.prepareToPlay (48000.0, 512);

    juce::AudioBuffer<float> mono (1, 3);
    mono.setSample (0, 0, 1.0f);
    mono.setSample (0, 1, 2.0f);
    mono.setSample (0, 2, 3.0f);
    process (processor, mono);

    // Each channel of the ramp starts 1000 above the one before, so a right side of 1100 shows
    // that channel 1 was taken, and not channel 0 or a later one.
    auto eightChannels = makeRampBuffer (8, 4, 100.0f);
    process (processor, eightChannels);

    juce::AudioBuffer<float> waiting;
    OrraQueltoProcessorTestAccess::copyWaitingFrames (processor, waiting);
    // Three mono frames plus four from the wide block, queued in the order they were pushed.
    // Fatal, because the loop below reads seven frames.
    ASSERT_EQ (waiting.getNumSamples(), 7);

    const float expectedLeft[] = { 1, 2, 3, 100, 101, 102, 103 };
    const float expectedRight[] = { 1, 2, 3, 1100, 1101, 1102, 1103 };

    for (int i = 0; i < 7; ++i)
    {
        EXPECT_EQ (waiting.getSample (0, i), expectedLeft[i]) << i;
        EXPECT_EQ (waiting.getSample (1, i), expectedRight[i]) << i;
    }

    processor.releaseResources();
}

TEST (RingBuffer, EmptyBlocksChangeNothingAndPrepareEmptiesTheQueue)
{
    OrraQueltoAudioProcessor processor;

    // Before the first preparation a push does nothing.
    auto early = makeRampBuffer (2, 256);
    process (processor, early);
    EXPECT_EQ (OrraQueltoProcessorTestAccess::framesWaiting (processor), 0);

    processor.prepareToPlay (48000.0, 512);
    // 960 frames at 48000 Hz are exactly 20 ms.
    auto block = makeRampBuffer (2, 960);
    process (processor, block);
    ASSERT_EQ (processor.getBufferFillMilliseconds(), 20);

    // Each buffer lacks one dimension: the first has channels but no frames, the second frames but
    // no channels.
    juce::AudioBuffer<float> noFrames (2, 0);
    juce::AudioBuffer<float> noChannels (0, 128);
    process (processor, noFrames);
    process (processor, noChannels);
    EXPECT_EQ (OrraQueltoProcessorTestAccess::framesWaiting (processor), 960);
    EXPECT_EQ (processor.getBufferFillMilliseconds(), 20);
    // The meter does react to an empty block, falling to 0, while the queue and its fill figure
    // stay as they were.
    EXPECT_EQ (processor.getInputLevel(), 0.0f);

    // Preparing at another rate discards the 960 frames, which were captured at the old one.
    processor.prepareToPlay (44100.0, 512);
    EXPECT_EQ (OrraQueltoProcessorTestAccess::framesWaiting (processor), 0);
    EXPECT_EQ (processor.getBufferFillMilliseconds(), 0);
    processor.releaseResources();
}
