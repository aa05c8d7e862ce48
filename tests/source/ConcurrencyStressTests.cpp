// SPDX-License-Identifier: AGPL-3.0-or-later
#include "helpers/EditorTestAccess.h"
#include "helpers/TestHelpers.h"
#include "helpers/UdpReceiver.h"

#include <StreamPacket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace orra::test;

// Every thread the processor meets, at once: the audio thread, the host's
// thread preparing and releasing, a control thread starting and stopping the
// stream and changing the room code, the reader, and the message thread
// opening and closing editors. Meant to be run under ThreadSanitizer too.
TEST (ConcurrencyStress, AllThreadsAtOnce)
{
    UdpReceiver receiver;
    auto processor = std::make_unique<OrraQueltoAudioProcessor> (StreamDestination { "127.0.0.1", receiver.getPort() });
    processor->prepareToPlay (48000.0, 256);

    std::atomic<bool> done { false };
    const auto duration = std::chrono::seconds (3);

    std::thread audio ([&]
    {
        juce::Random random (3);
        auto block = makeNoiseBuffer (2, 256, random);
        juce::MidiBuffer midi;

        while (! done.load())
        {
            {
                // The host's wrapper holds the callback lock around each render.
                const juce::ScopedLock lock (processor->getCallbackLock());
                processor->processBlock (block, midi);
            }
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
    });

    std::thread host ([&]
    {
        const double rates[] = { 44100.0, 48000.0, 96000.0, 0.0, 192000.0 };
        for (int i = 0; ! done.load(); ++i)
        {
            {
                const juce::ScopedLock lock (processor->getCallbackLock());
                if (i % 3 == 2)
                    processor->releaseResources();
                else
                    processor->prepareToPlay (rates[i % 5], 256);
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (7));
        }
    });

    std::thread control ([&]
    {
        for (int i = 0; ! done.load(); ++i)
        {
            if (i % 2 == 0)
                processor->startTestStream();
            else
                processor->stopTestStream();

            processor->setRoomCode ("room-" + juce::String (i % 7));
            std::this_thread::sleep_for (std::chrono::milliseconds (3));
        }
    });

    // This thread is the message thread: editors come and go while all that runs.
    const auto deadline = std::chrono::steady_clock::now() + duration;
    int editorsOpened = 0;
    while (std::chrono::steady_clock::now() < deadline)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditorIfNeeded());
        auto& ours = dynamic_cast<OrraQueltoAudioProcessorEditor&> (*editor);
        OrraQueltoEditorTestAccess access (ours);
        access.tick();
        access.tick();
        editor.reset();
        ++editorsOpened;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    done.store (true);
    audio.join();
    host.join();
    control.join();

    processor->startTestStream();
    processor->prepareToPlay (48000.0, 256);
    processor.reset(); // destruction while streaming and prepared

    EXPECT_GT (editorsOpened, 10);
    for (const auto& datagram : receiver.take())
        ASSERT_TRUE (orra::protocol::parsePacket (datagram).ok());
}
