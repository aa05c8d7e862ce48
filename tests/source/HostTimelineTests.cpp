// SPDX-License-Identifier: AGPL-3.0-or-later
// The host's transport beside the stream: what is read from a block's
// position, which snapshots the reader sends, and the datagrams that leave
// a streaming processor with a play head.
#include "HostTimeline.h"
#include "PluginProcessor.h"
#include "SimulatedTransport.h"
#include "TimelineDatagram.h"
#include "StreamPacket.h"
#include "helpers/Eventually.h"
#include "helpers/TestHelpers.h"
#include "helpers/UdpReceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

using namespace orra;
using namespace orra::test;

namespace
{
using PositionInfo = juce::AudioPlayHead::PositionInfo;
constexpr double rate = 48000.0;
// At 48000 frames a second, 100 of these blocks make one second and 10 make a tenth. The block
// numbers expected further down rest on that, so changing either constant moves them.
constexpr int blockFrames = 480; // 10 ms

// Two halves: a position with plausible values must come through field by field, then positions
// with one bad field each must lose that field and still give a datagram that parses.
TEST (HostTimeline, ReadsWhatTheHostGaveAndLeavesOutWhatIsAbsurd)
{
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const auto infinity = std::numeric_limits<double>::infinity();

    PositionInfo full;
    full.setIsPlaying (true);
    full.setIsRecording (true);
    full.setBpm (128.0);
    full.setTimeSignature (juce::AudioPlayHead::TimeSignature { 7, 8 });
    full.setPpqPosition (33.5);
    // Consistent with the 7/8 signature: a bar is 3.5 quarter notes, so 31.5 is the start of the
    // tenth bar, and 33.5 lies two quarter notes into it.
    full.setPpqPositionOfLastBarStart (31.5);
    full.setTimeInSamples (700000);
    full.setTimeInSeconds (14.58);
    full.setFrameRate (juce::AudioPlayHead::fps2997);
    full.setEditOriginTime (3600.0);
    const auto read = timelineFromPosition (full);
    EXPECT_TRUE (read.playing);
    EXPECT_TRUE (read.recording);
    // An empty optional never equals a plain value, so a field that was dropped fails these
    // comparisons as surely as one that was altered.
    EXPECT_EQ (read.bpm, 128.0);
    EXPECT_EQ (read.signature, (protocol::TimeSignature { 7, 8 }));
    EXPECT_EQ (read.ppqPosition, 33.5);
    EXPECT_EQ (read.barStartPpq, 31.5);
    EXPECT_EQ (read.timeInSamples, 700000);
    ASSERT_TRUE (read.frameRate.has_value());
    // The rate is 30 / 1.001, about 29.97003, so it is compared within a tolerance rather than
    // exactly.
    EXPECT_NEAR (*read.frameRate, 29.97, 0.001);
    EXPECT_EQ (read.editOriginSeconds, 3600.0);
    // Whatever the host gave, the datagram it makes is one the relay takes.
    EXPECT_TRUE (protocol::parseTimeline (protocol::encodeTimeline ("room", read)).ok());

    struct Case
    {
        const char* what;
        // Puts a single bad value into an otherwise empty position, so a failure points at one
        // field.
        std::function<void (PositionInfo&)> set;
        std::function<bool (const protocol::HostTimeline&)> leftOut;
    };
    const Case absurd[] = {
        { "a NaN tempo", [&] (auto& p) { p.setBpm (nan); }, [] (auto& t) { return ! t.bpm; } },
        { "a tempo of 0", [] (auto& p) { p.setBpm (0.0); }, [] (auto& t) { return ! t.bpm; } },
        { "a tempo of 2000", [] (auto& p) { p.setBpm (2000.0); }, [] (auto& t) { return ! t.bpm; } },
        { "a signature of 0/4", [] (auto& p) { p.setTimeSignature (juce::AudioPlayHead::TimeSignature { 0, 4 }); }, [] (auto& t) { return ! t.signature; } },
        { "a signature of 4/3", [] (auto& p) { p.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 3 }); }, [] (auto& t) { return ! t.signature; } },
        { "an infinite position", [&] (auto& p) { p.setPpqPosition (infinity); }, [] (auto& t) { return ! t.ppqPosition; } },
        { "a loop that ends before it starts", [] (auto& p) { p.setLoopPoints (juce::AudioPlayHead::LoopPoints { 8.0, 4.0 }); },
          [] (auto& t) { return ! t.loop; } },
    };
    for (const auto& c : absurd)
    {
        // Made anew for each case, so that a bad value from one row cannot reach the next.
        PositionInfo position;
        c.set (position);
        const auto timeline = timelineFromPosition (position);
        EXPECT_TRUE (c.leftOut (timeline)) << c.what;
        EXPECT_TRUE (protocol::parseTimeline (protocol::encodeTimeline ("room", timeline)).ok()) << c.what;
    }
}

// The transport block by block, as the reader sees it.
using Script = std::function<protocol::HostTimeline (int block, int64_t streamFrame)>;

protocol::HostTimeline playingAt (double bpm, double ppq, int64_t streamFrame)
{
    protocol::HostTimeline t;
    t.streamFrame = streamFrame;
    t.playing = true;
    t.bpm = bpm;
    t.signature = protocol::TimeSignature { 4, 4 };
    t.ppqPosition = ppq;
    return t;
}

// Quarter notes covered by a number of frames at a fixed tempo: 48000 frames at 120 bpm give 1 s *
// 120 / 60 = 2.0, and one block gives 0.02.
double ppqAfter (int64_t frames, double bpm) { return static_cast<double> (frames) / rate * bpm / 60.0; }

// Runs each script through the change detector without audio or sockets, and compares the blocks
// at which it asked to send with the list in the table.
TEST (HostTimeline, SendsEachChangeAtItsBlockAndOnceASecondBetween)
{
    struct Case
    {
        const char* what;
        int blocks;
        Script script;
        // The one-second count restarts at whatever was sent last: a start at block 42 is followed
        // by 142, not by 100. After the locate at 57 the next would be 157, past the end of a
        // 150-block case.
        std::vector<int> sentAt; // blocks
    };
    const Case cases[] = {
        { "playing steadily: the first block, then once a second", 350,
          [] (int, int64_t f) { return playingAt (120.0, 16.0 + ppqAfter (f, 120.0), f); }, { 0, 100, 200, 300 } },
        { "stopped, standing still: the same", 250,
          [] (int, int64_t f) { auto t = playingAt (120.0, 16.0, f); t.playing = false; return t; }, { 0, 100, 200 } },
        { "a start at block 42", 150,
          [] (int b, int64_t f) {
              auto t = playingAt (120.0, 16.0 + (b < 42 ? 0.0 : ppqAfter (f - 42 * blockFrames, 120.0)), f);
              t.playing = b >= 42;
              return t;
          },
          { 0, 42, 142 } },
        { "a locate at block 57", 150,
          [] (int b, int64_t f) { return playingAt (120.0, (b < 57 ? 16.0 : 64.0) + ppqAfter (f, 120.0), f); }, { 0, 57 } },
        { "a loop wrap at block 80 (back by two bars)", 150,
          [] (int b, int64_t f) { return playingAt (120.0, 16.0 + ppqAfter (f, 120.0) - (b >= 80 ? 8.0 : 0.0), f); }, { 0, 80 } },
        { "a tempo change at block 30", 150,
          [] (int b, int64_t f) {
              // The position stays continuous across the change, so the tempo is what differs:
              // 14400 frames at 120 bpm reach 0.6, and the 90 bpm stretch carries on from there.
              const auto at = 30 * blockFrames;
              return b < 30 ? playingAt (120.0, ppqAfter (f, 120.0), f)
                            : playingAt (90.0, ppqAfter (at, 120.0) + ppqAfter (f - at, 90.0), f);
          },
          { 0, 30, 130 } },
        { "a tempo that moves every block: at most ten a second", 100,
          [] (int b, int64_t f) { return playingAt (100.0 + b * 0.1, 0.0, f); }, { 0, 10, 20, 30, 40, 50, 60, 70, 80, 90 } },
    };

    for (const auto& c : cases)
    {
        // The detector remembers what was sent before, so each case needs its own.
        TimelineChanges changes (rate);
        std::vector<int> sent;
        for (int block = 0; block < c.blocks; ++block)
        {
            const auto timeline = c.script (block, static_cast<int64_t> (block) * blockFrames);
            if (changes.shouldSend (timeline))
            {
                // Asking and recording are separate steps. The snapshot recorded here is the one
                // later blocks are measured against, so it must be recorded only when it counts as
                // sent.
                changes.sent (timeline);
                sent.push_back (block);
            }
        }
        // A change lands on its own block; a steady second on its hundredth.
        std::vector<int> expected (c.sentAt);
        // Drops expectations past the end of the case, so a case can be shortened without editing
        // its list.
        expected.erase (std::remove_if (expected.begin(), expected.end(), [&] (int b) { return b >= c.blocks; }), expected.end());
        EXPECT_EQ (sent, expected) << c.what;
    }
}

// A processor streaming to a receiver on loopback, with or without a play head.
struct TimelineStreaming : ::testing::Test
{
    // Declared before the processor, which needs its port during construction. Members are
    // destroyed in reverse, so the receiver also outlives the processor.
    UdpReceiver receiver;
    OrraQueltoAudioProcessor processor { StreamDestination { "127.0.0.1", receiver.getPort() } };

    void SetUp() override
    {
        // Set before the stream starts, because received() expects this room code in every
        // timeline datagram.
        processor.setRoomCode ("timeline");
        processor.prepareToPlay (rate, blockFrames);
        processor.startTestStream();
    }

    void TearDown() override { processor.releaseResources(); }

    // Plays blocks through the processor, moving the transport on after each.
    void play (int blocks, SimulatedTransport* transport)
    {
        // The processor keeps a plain pointer, so the transport has to outlive the blocks played
        // here. A null pointer means no play head.
        processor.setPlayHead (transport);
        juce::MidiBuffer midi;
        for (int i = 0; i < blocks; ++i)
        {
            auto block = makeRampBuffer (2, blockFrames, 0.0f);
            // Rendered before the transport advances, so the first block sees the starting
            // position at frame 0.
            processor.processBlock (block, midi);
            if (transport != nullptr)
                transport->advance (blockFrames);
        }
    }

    // Waits for the packets of frames streamed, then splits what came.
    std::pair<int, std::vector<protocol::HostTimeline>> received (int64_t frames)
    {
        // A packet holds 256 frames and the division rounds down: 120000 frames make 468 packets,
        // with 192 frames left over that fill none.
        const auto packets = static_cast<std::size_t> (frames / 256);
        // Kept across polls, since each take() may bring only part of the stream.
        std::vector<std::vector<std::uint8_t>> all;
        int packetCount = 0;
        std::vector<protocol::HostTimeline> timelines;
        eventually ([&] {
            for (auto& datagram : receiver.take())
                all.push_back (std::move (datagram));
            // Every poll sorts the whole collection again, so the results start from nothing or
            // earlier datagrams would be counted twice.
            packetCount = 0;
            timelines.clear();
            for (const auto& datagram : all)
            {
                if (protocol::isTimelineDatagram (datagram))
                {
                    const auto parsed = protocol::parseTimeline (datagram);
                    EXPECT_TRUE (parsed.ok()) << protocol::toString (parsed.error);
                    EXPECT_EQ (parsed.roomCode, "timeline");
                    timelines.push_back (parsed.timeline);
                }
                else
                {
                    EXPECT_TRUE (protocol::parsePacket (datagram).ok());
                    ++packetCount;
                }
            }
            // The wait ends on the packet count alone. Callers compare the exact count themselves,
            // which also catches too few or too many.
            return static_cast<std::size_t> (packetCount) >= packets;
        });
        return { packetCount, timelines };
    }
};

TEST_F (TimelineStreaming, ATransportAt120BpmFromBar5LeavesWithTheStreamFrameOfEachChange)
{
    TransportSettings settings;
    // Bar 5 in 4/4 starts after four bars of four quarter notes, at 16.0; bar 9 likewise starts at
    // 32.0.
    settings.startBar = 5.0;
    settings.locateAtSeconds = 1.0;
    settings.locateToBar = 9.0;
    SimulatedTransport transport (settings, rate);
    // That is 2.5 seconds. The locate at one second falls on block 100, just when a steady
    // snapshot would be due, so one datagram serves for both.
    play (250, &transport);

    const auto [packets, timelines] = received (250 * blockFrames);
    EXPECT_EQ (packets, 250 * blockFrames / 256);
    // The start, the locate, and a second after it.
    ASSERT_EQ (timelines.size(), 3u);
    EXPECT_EQ (timelines[2].streamFrame, 200 * blockFrames);

    // The first block: bar 5 at frame 0.
    EXPECT_EQ (timelines[0].streamFrame, 0);
    EXPECT_TRUE (timelines[0].playing);
    EXPECT_EQ (timelines[0].bpm, 120.0);
    EXPECT_EQ (timelines[0].signature, (protocol::TimeSignature { 4, 4 }));
    EXPECT_EQ (timelines[0].ppqPosition, 16.0);
    EXPECT_EQ (timelines[0].barStartPpq, 16.0);

    // The locate lands on the block it was made in, at bar 9's first beat.
    const auto locate = std::find_if (timelines.begin(), timelines.end(), [] (auto& t) { return t.ppqPosition == 32.0; });
    // Stops the test here if no snapshot stands at 32.0, as the next line dereferences the
    // iterator.
    ASSERT_NE (locate, timelines.end());
    EXPECT_EQ (locate->streamFrame, 100 * blockFrames);

    // Every datagram says where its frame stands: bar 5 plus the frames
    // since, or bar 9 plus the frames since the locate.
    for (const auto& t : timelines)
    {
        // For the last snapshot, frame 96000 is 48000 frames after the locate, so 32.0 + 2.0 =
        // 34.0 is expected.
        const auto expected = t.streamFrame < 100 * blockFrames ? 16.0 + ppqAfter (t.streamFrame, 120.0)
                                                                : 32.0 + ppqAfter (t.streamFrame - 100 * blockFrames, 120.0);
        EXPECT_NEAR (*t.ppqPosition, expected, 1e-9) << "at frame " << t.streamFrame;
    }
}

TEST_F (TimelineStreaming, WithoutAPlayHeadOnlyStreamPacketsLeave)
{
    play (100, nullptr);
    // Waiting for all 187 packets first gives the empty timeline list its meaning: a full second
    // of stream has arrived by then.
    const auto [packets, timelines] = received (100 * blockFrames);
    EXPECT_EQ (packets, 100 * blockFrames / 256);
    EXPECT_TRUE (timelines.empty());
}
} // namespace
