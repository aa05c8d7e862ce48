// SPDX-License-Identifier: AGPL-3.0-or-later
#include "helpers/RealtimeGuard.h"
#include "helpers/TestHelpers.h"
#include "SimulatedTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <mutex>
#include <thread>

using namespace orra::test;

// Checks that audio processing neither allocates nor locks, by means of a guard that counts both
// on the thread that holds it. The first test pins down the guard itself: it sees its own thread's
// heap use, std::mutex and juce::CriticalSection, and nothing from another thread. The second
// relies on that, running processBlock under a guard for a range of block shapes, without and then
// with a play head, and expecting zero counts.
TEST (RealtimeGuard, CatchesAllocationsAndLocksOnItsOwnThreadOnly)
{
    {
        RealtimeGuard guard;
        auto allocated = std::make_unique<int[]> (64);
        std::mutex mutex;
        mutex.lock();
        mutex.unlock();
        juce::CriticalSection section;
        const juce::ScopedLock lock (section);
        EXPECT_GE (guard.violations().allocations, 1);
        // One lock comes from mutex.lock() and one from the ScopedLock; unlocking adds nothing.
        EXPECT_EQ (guard.violations().locks, 2);
    }

    // Another thread's allocations and locks while the guard is alive do not count.
    std::atomic<int> step { 0 };
    // Started before the guard exists, because creating a std::thread can allocate on this thread.
    // The two sides hand over by spinning on step: 1 lets the other thread work while the guard is
    // alive, 2 says it has finished. A condition variable would need a mutex here and upset the
    // count.
    std::thread other ([&step]
    {
        while (step.load() == 0) {}
        auto allocated = std::make_unique<int[]> (64);
        std::mutex mutex;
        mutex.lock();
        mutex.unlock();
        step.store (2);
    });

    {
        RealtimeGuard guard;
        step.store (1);
        while (step.load() != 2) {}
        EXPECT_EQ (guard.violations().allocations, 0);
        EXPECT_EQ (guard.violations().locks, 0);
    }

    other.join();
}

TEST (RealtimeSafety, ProcessBlockNeverAllocatesOrLocks)
{
    struct BlockCase
    {
        int channels;
        int frames;
    };

    // Includes blocks larger than the free space, so the full-ring path runs too.
    const BlockCase cases[] = { { 2, 1 }, { 2, 64 }, { 1, 512 }, { 8, 4096 }, { 2, 0 }, { 0, 64 }, { 2, 100000 } };

    OrraQueltoAudioProcessor processor (StreamDestination { "127.0.0.1", 9 });
    processor.prepareToPlay (48000.0, 4096);
    processor.setRoomCode ("realtime");
    processor.startTestStream();

    juce::Random random (11);
    juce::MidiBuffer midi;

    // Without a play head, and with one whose position each block records.
    TransportSettings settings;
    settings.loopStartBar = 2.0;
    settings.loopEndBar = 3.0;
    SimulatedTransport transport (settings, 48000.0);
    for (auto* playHead : { static_cast<juce::AudioPlayHead*> (nullptr), static_cast<juce::AudioPlayHead*> (&transport) })
    {
        processor.setPlayHead (playHead);
        for (const auto& c : cases)
        {
            auto block = makeNoiseBuffer (c.channels, c.frames, random);

            // Declared outside the guard's scope so that the counts outlive it: building the
            // message below can allocate and must not be counted.
            RealtimeViolations seen;
            {
                RealtimeGuard guard;
                for (int repeat = 0; repeat < 50; ++repeat)
                {
                    processor.processBlock (block, midi);
                    transport.advance (c.frames);
                }
                seen = guard.violations();
            }

            const auto what = std::to_string (c.channels) + "x" + std::to_string (c.frames) + (playHead ? " with a play head" : "");
            EXPECT_EQ (seen.allocations, 0) << what;
            EXPECT_EQ (seen.locks, 0) << what;
        }
    }

    processor.releaseResources();
}
