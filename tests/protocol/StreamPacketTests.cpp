// SPDX-License-Identifier: AGPL-3.0-or-later
#include "helpers/PacketFixture.h"

#include <StreamPacket.h>
#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <string>

namespace protocol = orra::protocol;

namespace
{
using orra::test::PacketFixture;

// Exercises encodePacket, parsePacket and packetLength on the fixture's examples and malformed
// datagrams, and on packets built here. The fixture rows pin exact bytes and error names.
// rampSamples and validPacket supply well-formed input where a test varies only the rate or the
// room code.
std::vector<float> rampSamples()
{
    std::vector<float> samples (protocol::samplesPerPacket);
    // Steps of a quarter from -3: sample 0 is -3.0, sample 4 is -2.0, sample 12 is 0.0. Quarters
    // are exact in binary, so no rounding enters.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float> (i) * 0.25f - 3.0f;
    return samples;
}

std::vector<std::uint8_t> validPacket (std::string_view room = "default", int64_t sequence = 3)
{
    return protocol::encodePacket (room, sequence, 48000, rampSamples());
}
} // namespace

TEST (StreamPacket, EncodesAndParsesTheWorkedExamplesByteForByte)
{
    for (const auto& example : PacketFixture::get().examples)
    {
        SCOPED_TRACE (example.name);
        EXPECT_EQ (protocol::encodePacket (example.room, example.sequence, example.sampleRate, example.samples), example.bytes);

        const auto result = protocol::parsePacket (example.bytes);
        ASSERT_TRUE (result.ok()) << protocol::toString (result.error);
        EXPECT_EQ (result.packet.roomCode, example.room);
        EXPECT_EQ (result.packet.sequence, example.sequence);
        EXPECT_EQ (result.packet.framePosition, example.framePosition);
        EXPECT_EQ (result.packet.sampleRate, example.sampleRate);
        EXPECT_EQ (result.packet.channels, example.channels);
        EXPECT_EQ (result.packet.frames, example.frames);
        // Compared as bit patterns, since float equality would take -0.0 for 0.0 and find a NaN
        // unequal to itself. The fatal form stops at the first mismatch instead of reporting each
        // sample.
        for (std::size_t i = 0; i < example.samples.size(); ++i)
            ASSERT_EQ (std::bit_cast<std::uint32_t> (result.packet.sample (i)), std::bit_cast<std::uint32_t> (example.samples[i])) << i;
    }
}

TEST (StreamPacket, RejectsMalformedDatagramsWithAPreciseReason)
{
    // Gathers the reasons met, so the size check after the loop fails when a parse error exists
    // that no row provokes.
    std::set<std::string> reasonsSeen;

    for (const auto& malformed : PacketFixture::get().malformed)
    {
        const auto result = protocol::parsePacket (malformed.bytes);
        EXPECT_EQ (protocol::toString (result.error), malformed.reason) << malformed.name;
        // A failed parse must not hand back a room code it had already read.
        EXPECT_TRUE (result.packet.roomCode.empty()) << malformed.name;
        reasonsSeen.insert (malformed.reason);
    }

    EXPECT_EQ (reasonsSeen.size(), std::size (protocol::allParseErrors)) << "every reason has a row";
}

TEST (StreamPacket, PacketLengthSplitsMessagesOfSeveralPackets)
{
    const auto& examples = PacketFixture::get().examples;
    std::vector<std::uint8_t> message;
    for (const auto& example : examples)
        message.insert (message.end(), example.bytes.begin(), example.bytes.end());

    std::size_t at = 0;
    for (const auto& example : examples)
    {
        // The span runs on to the end of the message, so the length must come from the packet's
        // own bytes and not from how many are offered.
        const auto length = protocol::packetLength (std::span (message).subspan (at));
        // Fatal, because a wrong length would shift the start of the packets after it.
        ASSERT_EQ (length, example.bytes.size()) << example.name;
        at += length;
    }
    EXPECT_EQ (at, message.size());

    // No bytes, forty letters, and a real packet cut off after 20 bytes: a length of 0 says that
    // no whole packet starts here.
    for (const auto& garbage : { std::vector<std::uint8_t> {}, std::vector<std::uint8_t> (40, 'a'),
                                 std::vector<std::uint8_t> (examples[0].bytes.begin(), examples[0].bytes.begin() + 20) })
        EXPECT_EQ (protocol::packetLength (garbage), 0u);
}

TEST (StreamPacket, AcceptsEveryRateAndLongRoomCodes)
{
    for (const int rate : { 8000, 22050, 44100, 48000, 88200, 96000, 176400, 192000, 384000, 768000 })
    {
        const auto packet = protocol::encodePacket ("r", 0, rate, rampSamples());
        const auto result = protocol::parsePacket (packet);
        ASSERT_TRUE (result.ok()) << rate;
        EXPECT_EQ (result.packet.sampleRate, rate);
    }

    // Long enough to expose a narrowed length: cut to eight bits, 60000 would come back as 96.
    const std::string longRoom (60000, 'q');
    const auto result = protocol::parsePacket (validPacket (longRoom));
    ASSERT_TRUE (result.ok());
    EXPECT_EQ (result.packet.roomCode.size(), 60000u);
}

TEST (StreamPacket, ReasonNamesAreDistinct)
{
    // A set drops duplicates, so two errors sharing a name would leave it smaller than the list.
    // The count of reasons in the malformed test relies on the names being distinct.
    std::set<std::string_view> names;
    for (const auto error : protocol::allParseErrors)
        names.insert (protocol::toString (error));
    EXPECT_EQ (names.size(), std::size (protocol::allParseErrors));
}
