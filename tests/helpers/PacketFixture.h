// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The wire format's worked examples and malformed datagrams, from
// tests/data/packets.json: the one statement of the packet layout (and of
// the Opus tiers' frame messages and the timeline datagram) that the plug-in's writer, the protocol
// library, the page and the fuzzer are all checked against.

#include <TimelineDatagram.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orra::test
{
// Loads the shared JSON file of packet examples into plain structs that tests can compare against.
// PacketFixture::get parses the file on first use and hands out the same read-only object from
// then on. The file has three groups: PCM packets at its top level, Opus frames and timelines, and
// each group pairs decoded values with their exact bytes and adds malformed inputs with a reason.
// Bytes are written as hex text, and a file that cannot be opened or lacks a required key ends in
// an exception.
struct PacketExample
{
    std::string name;
    std::string room;
    std::int64_t sequence = 0;
    std::int64_t framePosition = 0;
    std::int32_t sampleRate = 0;
    std::int32_t channels = 0;
    std::int32_t frames = 0;
    std::vector<float> samples; // interleaved L R
    std::vector<std::uint8_t> bytes;
};

// One shape serves the malformed lists of all three groups, so the list an entry sits in tells
// which format its bytes break.
struct MalformedPacket
{
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string reason;
};

// payload and bytes come from separate hex strings in the file; neither is computed from the
// other, so a test can check encoding and decoding independently.
struct OpusFrameExample
{
    std::string name;
    bool newStream = false;
    std::uint32_t sequence = 0;
    std::int64_t framePosition = 0;
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> bytes;
};

struct TimelineExample
{
    std::string name;
    std::string room;
    protocol::HostTimeline timeline;
    std::vector<std::uint8_t> bytes;
};

struct PacketFixture
{
    std::vector<PacketExample> examples;
    std::vector<MalformedPacket> malformed;
    std::vector<OpusFrameExample> opusExamples;
    std::vector<MalformedPacket> opusMalformed;
    std::vector<TimelineExample> timelineExamples;
    std::vector<MalformedPacket> timelineMalformed;

    static const PacketFixture& get()
    {
        // A function-local static is initialised once, even with several threads calling. If load
        // throws, it stays uninitialised and the next call tries again.
        static const PacketFixture fixture = load (ORRA_PACKET_FIXTURE);
        return fixture;
    }

private:
    static std::vector<std::uint8_t> fromHex (const std::string& hex)
    {
        std::vector<std::uint8_t> bytes;
        // Two digits make a byte: "0aff" gives 10 and 255. Writing the bound as i + 1 < size keeps
        // empty text out of the loop, where size - 1 would wrap round, and leaves a last odd digit
        // unread.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back (static_cast<std::uint8_t> (std::stoul (hex.substr (i, 2), nullptr, 16)));
        return bytes;
    }

    static PacketFixture load (const char* path)
    {
        std::ifstream file (path);
        if (! file)
            throw std::runtime_error (std::string ("cannot read ") + path);

        // Malformed JSON throws here, and at() below throws on a missing key, so a damaged fixture
        // stops the tests instead of yielding empty examples.
        const auto json = nlohmann::json::parse (file);
        PacketFixture fixture;

        for (const auto& e : json.at ("examples"))
        {
            // The values fill the struct by position, so they must follow the order of its
            // members. The empty braces stand for samples, filled in next.
            PacketExample example { e.at ("name"), e.at ("room"), e.at ("sequence"), e.at ("framePosition"),
                                    e.at ("sampleRate"), e.at ("channels"), e.at ("frames"), {}, fromHex (e.at ("hex")) };
            // JSON numbers are read as double and rounded to the nearest float, the type a packet
            // carries.
            for (const auto& sample : e.at ("samples"))
                example.samples.push_back (static_cast<float> (sample.get<double>()));
            fixture.examples.push_back (std::move (example));
        }

        for (const auto& m : json.at ("malformed"))
            fixture.malformed.push_back ({ m.at ("name"), fromHex (m.at ("hex")), m.at ("reason") });

        const auto& opus = json.at ("opusFrames");
        for (const auto& e : opus.at ("examples"))
            fixture.opusExamples.push_back ({ e.at ("name"), e.at ("newStream"), e.at ("sequence"), e.at ("framePosition"),
                                              fromHex (e.at ("payloadHex")), fromHex (e.at ("hex")) });
        for (const auto& m : opus.at ("malformed"))
            fixture.opusMalformed.push_back ({ m.at ("name"), fromHex (m.at ("hex")), m.at ("reason") });

        const auto& timelines = json.at ("timelines");
        for (const auto& e : timelines.at ("examples"))
            fixture.timelineExamples.push_back ({ e.at ("name"), e.at ("room"), timelineFrom (e.at ("timeline")), fromHex (e.at ("hex")) });
        for (const auto& m : timelines.at ("malformed"))
            fixture.timelineMalformed.push_back ({ m.at ("name"), fromHex (m.at ("hex")), m.at ("reason") });

        return fixture;
    }

    // Only streamFrame is required. The three flags default to false, and any other absent key
    // leaves the member as HostTimeline initialises it, so a missing value is not turned into a
    // zero read from the file.
    static protocol::HostTimeline timelineFrom (const nlohmann::json& t)
    {
        protocol::HostTimeline timeline;
        timeline.streamFrame = t.at ("streamFrame");
        timeline.playing = t.value ("playing", false);
        timeline.recording = t.value ("recording", false);
        timeline.looping = t.value ("looping", false);
        // contains must come first: t is const, and nlohmann's operator[] on a const object
        // requires the key to exist.
        if (t.contains ("timeInSamples")) timeline.timeInSamples = t["timeInSamples"].get<std::int64_t>();
        if (t.contains ("timeInSeconds")) timeline.timeInSeconds = t["timeInSeconds"].get<double>();
        if (t.contains ("ppqPosition")) timeline.ppqPosition = t["ppqPosition"].get<double>();
        if (t.contains ("bpm")) timeline.bpm = t["bpm"].get<double>();
        // Expects an array of two, read by position: [6, 8] passes 6 and then 8. The loop below is
        // read the same way.
        if (t.contains ("signature")) timeline.signature = protocol::TimeSignature { t["signature"][0], t["signature"][1] };
        if (t.contains ("barStartPpq")) timeline.barStartPpq = t["barStartPpq"].get<double>();
        if (t.contains ("loop")) timeline.loop = protocol::LoopPoints { t["loop"][0], t["loop"][1] };
        if (t.contains ("frameRate")) timeline.frameRate = t["frameRate"].get<double>();
        if (t.contains ("editOriginSeconds")) timeline.editOriginSeconds = t["editOriginSeconds"].get<double>();
        return timeline;
    }
};
} // namespace orra::test
