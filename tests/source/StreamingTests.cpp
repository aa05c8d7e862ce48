// SPDX-License-Identifier: AGPL-3.0-or-later
#include "helpers/ProcessorTestAccess.h"
#include "helpers/PacketFixture.h"
#include "helpers/TestHelpers.h"
#include "helpers/UdpReceiver.h"

#include <StreamPacket.h>
#include <gtest/gtest.h>

#include <cstring>

using namespace orra::test;
namespace protocol = orra::protocol;

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds run much slower, so the throughput test at the end lowers its load when this is
// set.
constexpr bool slowBuild = true;
#else
constexpr bool slowBuild = false;
#endif

// The views point into datagrams, which must outlive them.
std::vector<protocol::PacketView> parseAll (const std::vector<std::vector<std::uint8_t>>& datagrams)
{
    std::vector<protocol::PacketView> packets;

    for (const auto& datagram : datagrams)
    {
        const auto result = protocol::parsePacket (datagram);
        EXPECT_TRUE (result.ok()) << protocol::toString (result.error);
        // Added even when parsing failed, so that packet n always belongs to datagram n.
        packets.push_back (result.packet);
    }

    return packets;
}

// A processor streaming to a receiver on loopback.
struct StreamingFixture : ::testing::Test
{
    // Must stay declared before the processor, whose initialiser asks it for its port. Members are
    // destroyed in reverse, so the receiver also outlives the stream sent to it.
    UdpReceiver receiver;
    OrraQueltoAudioProcessor processor { StreamDestination { "127.0.0.1", receiver.getPort() } };

    void push (int frames, float firstValue = 1.0f)
    {
        auto block = makeRampBuffer (2, frames, firstValue);
        process (processor, block);
    }

    // Polls, because datagrams arrive from the reader thread some time after a push. It is only a
    // lower bound; tests that need an exact number check it afterwards.
    bool receivedAtLeast (std::size_t packets)
    {
        return eventually ([&] { return receiver.count() >= packets; });
    }
};
} // namespace

// Feeds each example's rate, room, samples and counters straight to the packet builder, without
// ring or socket, and compares the complete result including its length.
TEST (PacketFormat, MatchesTheWorkedExamplesByteForByte)
{
    for (const auto& example : PacketFixture::get().examples)
    {
        SCOPED_TRACE (example.name);
        OrraQueltoAudioProcessor processor;
        processor.prepareToPlay (example.sampleRate, 512);
        // Stops the reader before the builder is called from this thread. The prepared sample rate
        // survives the release.
        processor.releaseResources();
        processor.setRoomCode (example.room);

        juce::AudioBuffer<float> frames (2, 256);
        for (int frame = 0; frame < 256; ++frame)
            for (int channel = 0; channel < 2; ++channel)
                frames.setSample (channel, frame, example.samples[(std::size_t) (frame * 2 + channel)]);

        const auto packet = OrraQueltoProcessorTestAccess::buildPacket (processor, frames, example.sequence, example.framePosition);
        const auto* bytes = static_cast<const std::uint8_t*> (packet.getData());
        EXPECT_EQ (std::vector<std::uint8_t> (bytes, bytes + packet.getSize()), example.bytes);
    }
}

TEST (PacketFormat, InterleavesFramesAndCarriesTheIntegerRate)
{
    OrraQueltoAudioProcessor processor;
    processor.prepareToPlay (44100.0, 512);
    processor.releaseResources();

    const auto frames = makeRampBuffer (2, 256, 1.0f); // left 1..256, right 1001..1256
    const auto packet = OrraQueltoProcessorTestAccess::buildPacket (processor, frames, 0, 0);
    const auto* bytes = static_cast<const std::uint8_t*> (packet.getData());

    // 44100 is 0xAC44, written low byte first.
    const std::uint8_t rate44100[] = { 0x44, 0xAC, 0x00, 0x00 };
    EXPECT_EQ (std::memcmp (bytes + 42, rate44100, 4), 0);

    const auto parsed = protocol::parsePacket ({ bytes, packet.getSize() });
    ASSERT_TRUE (parsed.ok()) << protocol::toString (parsed.error);
    EXPECT_EQ (parsed.packet.sampleRate, 44100);

    for (int frame = 0; frame < 256; ++frame)
    {
        // Even positions hold the left channel and odd ones the right, so the packet begins 1,
        // 1001, 2, 1002.
        ASSERT_EQ (parsed.packet.sample ((size_t) frame * 2), static_cast<float> (1 + frame));
        ASSERT_EQ (parsed.packet.sample ((size_t) frame * 2 + 1), static_cast<float> (1001 + frame));
    }
}

TEST_F (StreamingFixture, EverySampleArrivesInOrderWithCountersFromZero)
{
    processor.prepareToPlay (48000.0, 512);
    processor.startTestStream();

    // Eleven seconds of audio pushed in ramps: more than the ring holds, so the
    // reader must drain while the writer wraps around the end of the ring.
    // Each block waits for room, as this checks what happens while the ring has
    // room; a slow build (TSan) can fall behind a writer that never waits.
    constexpr int totalFrames = 48000 * 11;
    constexpr int blockSize = 480;
    // The ring holds one frame less than its size, hence the -1. A block is pushed only when it
    // fits whole, so a missing sample later on cannot be blamed on overflow.
    const auto roomForABlock = [this]
    {
        return OrraQueltoProcessorTestAccess::ringSize (processor) - 1 - OrraQueltoProcessorTestAccess::framesWaiting (processor) >= blockSize;
    };

    for (int start = 0; start < totalFrames; start += blockSize)
    {
        ASSERT_TRUE (eventually (roomForABlock)) << "the reader stopped draining";
        push (blockSize, static_cast<float> (start));
        // Every 20 blocks, or 9600 frames, the writer pauses briefly to let the reader run.
        if ((start / blockSize) % 20 == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    // 528000 / 256 is 2062.5, so 2062 packets go out and the last 128 frames stay behind as an
    // incomplete packet.
    constexpr std::size_t expectedPackets = totalFrames / 256;
    ASSERT_TRUE (receivedAtLeast (expectedPackets)) << receiver.count();

    const auto datagrams = receiver.take();
    const auto packets = parseAll (datagrams);
    ASSERT_EQ (packets.size(), expectedPackets);

    for (std::size_t p = 0; p < packets.size(); ++p)
    {
        const auto& packet = packets[p];
        // 256 stereo frames of 4-byte floats take 2048 bytes; the other 54 are the remaining
        // fields, including the seven characters of "default".
        ASSERT_EQ (datagrams[p].size(), 2102u);
        ASSERT_EQ (packet.roomCode, "default");
        ASSERT_EQ (packet.sequence, (int64_t) p);
        // The position counts frames, not samples or bytes, so it grows by 256 per packet.
        ASSERT_EQ (packet.framePosition, (int64_t) p * 256);
        ASSERT_EQ (packet.sampleRate, 48000);

        for (int frame = 0; frame < 256; ++frame)
        {
            // Ramp: frame n of the stream is n on the left and n + 1000 on the right
            // (exact in float below 2^24).
            const auto n = static_cast<float> (p * 256 + (size_t) frame);
            ASSERT_EQ (packet.sample ((size_t) frame * 2), n) << "packet " << p;
            ASSERT_EQ (packet.sample ((size_t) frame * 2 + 1), n + 1000.0f) << "packet " << p;
        }
    }

    EXPECT_EQ (packets[99].sequence, 99);
    EXPECT_EQ (packets[99].framePosition, 25344);
    processor.releaseResources();
}

TEST_F (StreamingFixture, PacketsOnlyForCompletePacketsAndActivityFollows)
{
    processor.prepareToPlay (48000.0, 512);
    processor.startTestStream();

    // One frame short of a packet. The pause gives the reader time to send it wrongly, and the
    // idle percentage shows that waiting for more audio does not count as activity.
    push (255);
    std::this_thread::sleep_for (std::chrono::milliseconds (60));
    EXPECT_EQ (receiver.count(), 0u);
    EXPECT_EQ (processor.getReaderActivePercent(), 0);
    EXPECT_EQ (processor.getBufferFillMilliseconds(), 5);

    // The 256th frame completes the packet.
    push (1);
    ASSERT_TRUE (receivedAtLeast (1));
    // Polled separately, as the packet can arrive before the reader has given its frames back to
    // the ring.
    EXPECT_TRUE (eventually ([&] { return OrraQueltoProcessorTestAccess::framesWaiting (processor) == 0; }));
    std::this_thread::sleep_for (std::chrono::milliseconds (30));
    EXPECT_EQ (receiver.count(), 1u);
    processor.releaseResources();
}

TEST_F (StreamingFixture, NewRoomCodeTravelsWholeInTheNextPacket)
{
    processor.prepareToPlay (48000.0, 512);
    processor.startTestStream();

    push (256);
    // Without this wait the first packet might be built after the change and carry the new code.
    ASSERT_TRUE (receivedAtLeast (1));
    processor.setRoomCode ("Studio B-2");
    push (256);
    ASSERT_TRUE (receivedAtLeast (2));

    const auto datagrams = receiver.take();
    const auto packets = parseAll (datagrams);
    ASSERT_EQ (packets.size(), 2u);
    EXPECT_EQ (packets[0].roomCode, "default");
    EXPECT_EQ (packets[1].roomCode, "studiob-2");
    // "studiob-2" has nine characters, and the packet size follows the length of the code.
    EXPECT_EQ (datagrams[1].size(), protocol::packetSize (9));
    // Changing the room does not restart the counters; only a new start of the stream does.
    EXPECT_EQ (packets[1].sequence, 1);
    processor.releaseResources();
}

TEST_F (StreamingFixture, StartBeforePrepareSendsOnlyOncePrepared)
{
    processor.startTestStream();
    EXPECT_TRUE (processor.isTestStreamRunning());
    // Dropped, since there is no ring before the first preparation.
    push (1024);
    std::this_thread::sleep_for (std::chrono::milliseconds (60));
    EXPECT_EQ (receiver.count(), 0u);

    processor.prepareToPlay (48000.0, 512);
    // Exactly two packets. The stream was not started again: the switch set before the preparation
    // is still on.
    push (512);
    ASSERT_TRUE (receivedAtLeast (2));
    EXPECT_TRUE (processor.isTestStreamRunning());
    processor.releaseResources();
}

TEST_F (StreamingFixture, StopThenStartRestartsCountersAndStartsShareOneSocket)
{
    processor.prepareToPlay (48000.0, 512);
    processor.startTestStream();
    // A second start while running must change nothing, so one socket is created and not two.
    processor.startTestStream();
    push (256 * 3);
    ASSERT_TRUE (receivedAtLeast (3));
    EXPECT_EQ (OrraQueltoProcessorTestAccess::socketsCreated (processor), 1);
    EXPECT_TRUE (OrraQueltoProcessorTestAccess::hasOpenSocket (processor));

    processor.stopTestStream();
    EXPECT_FALSE (processor.isTestStreamRunning());
    EXPECT_EQ (processor.getReaderActivePercent(), 0);
    EXPECT_FALSE (OrraQueltoProcessorTestAccess::hasOpenSocket (processor)) << "closed by the stop itself";

    // Audio captured while stopped is sent, oldest first, once streaming resumes.
    push (256 * 2, 5000.0f);
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    EXPECT_EQ (receiver.count(), 3u);

    processor.startTestStream();
    ASSERT_TRUE (receivedAtLeast (5));
    const auto datagrams = receiver.take();
    const auto packets = parseAll (datagrams);
    // The last packet of the first run, followed by the counters starting again from zero. The
    // 5000 in packet 3 shows that the audio captured during the stop was kept.
    EXPECT_EQ (packets[2].sequence, 2);
    EXPECT_EQ (packets[3].sequence, 0);
    EXPECT_EQ (packets[3].framePosition, 0);
    EXPECT_EQ (packets[3].sample (0), 5000.0f);
    EXPECT_EQ (packets[4].sequence, 1);
    EXPECT_EQ (packets[4].framePosition, 256);
    processor.releaseResources();
}

TEST_F (StreamingFixture, ReleaseWhileStreamingSwitchesOffAndClosesTheSocket)
{
    processor.prepareToPlay (48000.0, 512);
    processor.startTestStream();
    push (256);
    ASSERT_TRUE (receivedAtLeast (1));

    // Unlike a new preparation, which leaves the stream on, a release switches it off and takes
    // the socket and the reader down with it.
    processor.releaseResources();
    EXPECT_FALSE (processor.isTestStreamRunning());
    EXPECT_FALSE (OrraQueltoProcessorTestAccess::hasOpenSocket (processor));
    EXPECT_FALSE (OrraQueltoProcessorTestAccess::isReaderRunning (processor));
    EXPECT_EQ (processor.getReaderActivePercent(), 0);
}

TEST (Streaming, UnreachableRelayStillAdvancesAndReportsActivity)
{
    int closedPort = 0;
    {
        // Port 0 lets the system pick a free port. The socket closes at the end of this scope,
        // which leaves a port number that nothing listens on.
        juce::DatagramSocket probe (false);
        probe.bindToPort (0, "127.0.0.1");
        closedPort = probe.getBoundPort();
    }

    OrraQueltoAudioProcessor processor (StreamDestination { "127.0.0.1", closedPort });
    processor.prepareToPlay (48000.0, 512);
    processor.startTestStream();

    auto block = makeRampBuffer (2, 256 * 4);
    process (processor, block);
    // The count covers attempts, not deliveries, so it reaches 4 without a receiver and the frames
    // are consumed as usual.
    EXPECT_TRUE (eventually ([&] { return OrraQueltoProcessorTestAccess::packetsSent (processor) == 4; }));
    EXPECT_TRUE (eventually ([&] { return OrraQueltoProcessorTestAccess::framesWaiting (processor) == 0; }));
    processor.releaseResources();
}

TEST_F (StreamingFixture, OversizedRoomCodeFailsHarmlesslyAndTheStreamRecovers)
{
    processor.prepareToPlay (48000.0, 512);
    processor.startTestStream();

    // Past the largest UDP datagram: every send fails, nothing arrives, nothing breaks.
    processor.setRoomCode (juce::String::repeatedString ("x", 70000));
    push (256 * 2);
    // Waits for both attempts, so that each is made with the oversized code before it is replaced.
    EXPECT_TRUE (eventually ([&] { return OrraQueltoProcessorTestAccess::packetsSent (processor) == 2; }));
    EXPECT_EQ (receiver.count(), 0u);

    processor.setRoomCode ("back");
    push (256);
    ASSERT_TRUE (receivedAtLeast (1));
    const auto datagrams = receiver.take();
    const auto packets = parseAll (datagrams);
    EXPECT_EQ (packets[0].roomCode, "back");
    // The two failed packets used up sequence numbers 0 and 1.
    EXPECT_EQ (packets[0].sequence, 2);
    processor.releaseResources();
}

TEST_F (StreamingFixture, KeepsUpAt192kHzWithoutDroppingAudio)
{
    // One packet per pass would top out near 128000 frames a second; at 192 kHz
    // the ring would fill and drop audio. Feed faster than real time to show
    // the sender keeps up with room to spare.
    constexpr int rate = 192000;
    const int seconds = slowBuild ? 6 : 16;
    const int speedUp = slowBuild ? 1 : 4;
    constexpr int blockSize = 960; // 5 ms

    processor.prepareToPlay (rate, blockSize);
    processor.startTestStream();

    const auto totalFrames = rate * seconds;
    // A block lasts 5 ms, so at four times real time one is pushed every 1250 microseconds.
    const auto blockInterval = std::chrono::microseconds (5000 / speedUp);
    auto nextBlock = std::chrono::steady_clock::now();
    int maxWaiting = 0;

    for (int start = 0; start < totalFrames; start += blockSize)
    {
        // The modulo keeps the ramp values small enough to be exact in float.
        push (blockSize, static_cast<float> (start % 1000000));
        maxWaiting = std::max (maxWaiting, OrraQueltoProcessorTestAccess::framesWaiting (processor));
        // Deadlines advance from the previous deadline and not from the current time, so a late
        // wake-up is caught up and the average rate holds.
        nextBlock += blockInterval;
        std::this_thread::sleep_until (nextBlock);
    }

    // 12000 packets in a normal build and 4500 in a slow one, with no frames left over in either.
    // Audio dropped by a full ring would leave this count short.
    const auto expectedPackets = static_cast<std::size_t> (totalFrames / 256);
    ASSERT_TRUE (eventually ([&] { return receiver.count() >= expectedPackets; }, std::chrono::seconds (10)))
        << receiver.count() << " of " << expectedPackets;

    const auto datagrams = receiver.take();
    const auto packets = parseAll (datagrams);
    ASSERT_EQ (packets.size(), expectedPackets);
    for (std::size_t p = 0; p < packets.size(); ++p)
        ASSERT_EQ (packets[p].sequence, (int64_t) p);

    // The limit is the ring's capacity, 1919999 frames. Reaching it would mean that audio could
    // have been lost.
    EXPECT_LT (maxWaiting, rate * 10 - 1) << "the ring filled up";
    processor.releaseResources();
}
