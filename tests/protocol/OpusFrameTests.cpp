// SPDX-License-Identifier: AGPL-3.0-or-later
// The Opus tiers' frame message against its worked examples and malformed rows.
#include "helpers/PacketFixture.h"

#include <OpusFrame.h>
#include <StreamPacket.h>

#include <gtest/gtest.h>

namespace protocol = orra::protocol;
using orra::test::PacketFixture;

// Checks the Opus frame parser, encoder and length function against the fixture's rows. Each
// example goes both ways, from bytes to fields and back to the same bytes. The two message kinds
// are also held apart: each kind's length function must answer 0 for the other's examples.
TEST (OpusFrame, ParsesAndWritesTheWorkedExamplesByteForByte)
{
    for (const auto& example : PacketFixture::get().opusExamples)
    {
        SCOPED_TRACE (example.name);
        const auto frame = protocol::parseOpusFrame (example.bytes);
        // Fatal, because the lines below dereference the frame.
        ASSERT_TRUE (frame);
        EXPECT_EQ (frame->newStream, example.newStream);
        EXPECT_EQ (frame->sequence, example.sequence);
        EXPECT_EQ (frame->framePosition, example.framePosition);
        EXPECT_EQ (std::vector<std::uint8_t> (frame->payload.begin(), frame->payload.end()), example.payload);
        // Encodes the parsed frame, not the fixture's fields, so it also shows that parsing lost
        // nothing.
        EXPECT_EQ (protocol::encodeOpusFrame (*frame), example.bytes);
        EXPECT_EQ (protocol::opusFrameLength (example.bytes), example.bytes.size());
        EXPECT_EQ (protocol::packetLength (example.bytes), 0u) << "never mistaken for a stream packet";
    }
}

TEST (OpusFrame, RejectsEveryMalformedRow)
{
    for (const auto& row : PacketFixture::get().opusMalformed)
        EXPECT_FALSE (protocol::parseOpusFrame (row.bytes)) << row.name;

    // A stream packet is not a frame either.
    for (const auto& example : PacketFixture::get().examples)
        EXPECT_EQ (protocol::opusFrameLength (example.bytes), 0u) << example.name;
}
