// SPDX-License-Identifier: AGPL-3.0-or-later
// The timeline datagram against its worked examples and malformed rows.
#include "helpers/PacketFixture.h"

#include <StreamPacket.h>
#include <TimelineDatagram.h>

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace protocol = orra::protocol;
using orra::test::PacketFixture;

TEST (TimelineDatagram, ParsesAndWritesTheWorkedExamplesByteForByte)
{
    // An empty fixture would let the loop below pass without checking anything.
    ASSERT_FALSE (PacketFixture::get().timelineExamples.empty());
    for (const auto& example : PacketFixture::get().timelineExamples)
    {
        SCOPED_TRACE (example.name);
        const auto parsed = protocol::parseTimeline (example.bytes);
        ASSERT_TRUE (parsed.ok()) << protocol::toString (parsed.error);
        EXPECT_EQ (parsed.roomCode, example.room);
        EXPECT_EQ (parsed.timeline, example.timeline);
        // Checked in both directions: parsing must give the fixture's values, and encoding these
        // values must give back the same bytes.
        EXPECT_EQ (protocol::encodeTimeline (example.room, example.timeline), example.bytes);
        EXPECT_TRUE (protocol::isTimelineDatagram (example.bytes));
        EXPECT_FALSE (protocol::parsePacket (example.bytes).ok()) << "never mistaken for a stream packet";
    }
    // The reverse of the check above. Both kinds may arrive at one port, so a receiver has to be
    // able to tell them apart from the bytes alone.
    for (const auto& example : PacketFixture::get().examples)
        EXPECT_FALSE (protocol::isTimelineDatagram (example.bytes)) << "a stream packet is not one: " << example.name;
}

TEST (TimelineDatagram, RejectsEveryMalformedRowForItsReason)
{
    ASSERT_FALSE (PacketFixture::get().timelineMalformed.empty());
    // Collects the reasons the rows cover, so that the last loop can find a parse error for which
    // the fixture has no row.
    std::set<std::string> reasons;
    for (const auto& row : PacketFixture::get().timelineMalformed)
    {
        EXPECT_EQ (protocol::toString (protocol::parseTimeline (row.bytes).error), row.reason) << row.name;
        reasons.insert (row.reason);
    }
    for (const auto error : protocol::allTimelineErrors)
        EXPECT_TRUE (reasons.contains (std::string (protocol::toString (error)))) << "no row for " << protocol::toString (error);
}

// The plug-in writes into a buffer it owns: too small a buffer or a room
// code that is not one writes nothing.
TEST (TimelineDatagram, WritesNothingItCannotWriteWhole)
{
    protocol::HostTimeline timeline;
    timeline.bpm = 120.0;
    // Sized exactly for a room code of 7 characters, the length of "default", so the first write
    // must fill the buffer to its last byte.
    std::array<std::uint8_t, protocol::timelineDatagramSize (7)> buffer {};
    EXPECT_EQ (protocol::writeTimeline ("default", timeline, buffer), buffer.size());
    // One byte too few has to give 0 and not a shortened datagram.
    EXPECT_EQ (protocol::writeTimeline ("default", timeline, std::span (buffer).first (buffer.size() - 1)), 0u);
    // A capital letter makes the room code invalid, and so does an empty one; the buffer is large
    // enough for both.
    EXPECT_EQ (protocol::writeTimeline ("Default", timeline, buffer), 0u);
    EXPECT_EQ (protocol::writeTimeline ("", timeline, buffer), 0u);
}
