#include <StreamPacket.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

namespace protocol = orra::protocol;

namespace
{
std::vector<float> rampSamples()
{
    std::vector<float> samples (protocol::samplesPerPacket);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float> (i) * 0.25f - 3.0f;
    return samples;
}

std::vector<std::uint8_t> validPacket (std::string_view room = "default", int64_t sequence = 3)
{
    return protocol::encodePacket (room, sequence, 48000, rampSamples());
}

// Offset of the first counter after the room code's terminator.
std::size_t countersOffset (std::size_t roomLength) { return protocol::magicFieldSize + roomLength + 1; }

void putInt32 (std::vector<std::uint8_t>& packet, std::size_t offset, int32_t value)
{
    std::memcpy (packet.data() + offset, &value, sizeof (value)); // x86-64 and arm64 are little-endian
}

void putInt64 (std::vector<std::uint8_t>& packet, std::size_t offset, int64_t value)
{
    std::memcpy (packet.data() + offset, &value, sizeof (value));
}
} // namespace

TEST (StreamPacket, RoundTripsWhatTheEncoderWrites)
{
    const auto packet = validPacket ("studio-7_b", 99);
    ASSERT_EQ (packet.size(), protocol::packetSize (10));

    const auto result = protocol::parsePacket (packet);
    ASSERT_TRUE (result.ok()) << protocol::toString (result.error);
    EXPECT_EQ (result.packet.roomCode, "studio-7_b");
    EXPECT_EQ (result.packet.sequence, 99);
    EXPECT_EQ (result.packet.framePosition, 25344);
    EXPECT_EQ (result.packet.sampleRate, 48000);
    EXPECT_EQ (result.packet.channels, 2);
    EXPECT_EQ (result.packet.frames, 256);

    const auto samples = rampSamples();
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ (result.packet.sample (i), samples[i]);
}

TEST (StreamPacket, RejectsMalformedDatagramsWithAPreciseReason)
{
    struct MalformedCase
    {
        const char* name;
        std::function<std::vector<std::uint8_t>()> make;
        protocol::ParseError expected;
    };

    using E = protocol::ParseError;
    const auto L = std::size_t { 7 }; // "default"

    const MalformedCase cases[] = {
        { "empty", [] { return std::vector<std::uint8_t> {}; }, E::tooShort },
        { "one byte short of the smallest packet", [] { auto p = validPacket ("a"); p.pop_back(); return p; }, E::tooShort },
        { "wrong magic", [] { auto p = validPacket(); p[0] = 'X'; return p; }, E::badMagic },
        { "older version", [] { auto p = validPacket(); p[16] = '2'; return p; }, E::badMagic },
        { "magic not terminated", [] { auto p = validPacket(); p[17] = 'x'; return p; }, E::badMagic },
        { "no magic at all", [] { return std::vector<std::uint8_t> (protocol::packetSize (7), 'a'); }, E::badMagic },
        { "room code runs to the end", [=] {
              auto p = validPacket();
              std::fill (p.begin() + (long) protocol::magicFieldSize, p.end(), 'a');
              return p;
          }, E::roomCodeUnterminated },
        { "empty room code", [] {
              auto p = validPacket ("a");
              p[protocol::magicFieldSize] = 0;
              return p;
          }, E::roomCodeEmpty },
        { "upper case room code", [] { auto p = validPacket ("Room"); return p; }, E::roomCodeBadCharacter },
        { "path in room code", [] { return validPacket ("../etc"); }, E::roomCodeBadCharacter },
        { "one byte extra", [] { auto p = validPacket(); p.push_back (0); return p; }, E::sizeMismatch },
        { "one sample missing", [] { auto p = validPacket(); p.resize (p.size() - 4); return p; }, E::sizeMismatch },
        { "negative sequence", [=] {
              auto p = validPacket();
              putInt64 (p, countersOffset (L), -1);
              putInt64 (p, countersOffset (L) + 8, -256);
              return p;
          }, E::negativeCounter },
        { "position not 256 x sequence", [=] { auto p = validPacket(); putInt64 (p, countersOffset (L) + 8, 5); return p; }, E::positionMismatch },
        { "sequence overflowing the position", [=] {
              auto p = validPacket();
              putInt64 (p, countersOffset (L), INT64_MAX);
              return p;
          }, E::positionMismatch },
        { "zero sample rate", [=] { auto p = validPacket(); putInt32 (p, countersOffset (L) + 16, 0); return p; }, E::badSampleRate },
        { "absurd sample rate", [=] { auto p = validPacket(); putInt32 (p, countersOffset (L) + 16, 100000000); return p; }, E::badSampleRate },
        { "mono", [=] { auto p = validPacket(); putInt32 (p, countersOffset (L) + 20, 1); return p; }, E::badChannelCount },
        { "128 frames", [=] { auto p = validPacket(); putInt32 (p, countersOffset (L) + 24, 128); return p; }, E::badFrameCount },
    };

    for (const auto& c : cases)
    {
        const auto datagram = c.make();
        const auto result = protocol::parsePacket (datagram);
        EXPECT_EQ (result.error, c.expected) << c.name << ": got " << protocol::toString (result.error);
        EXPECT_TRUE (result.packet.roomCode.empty()) << c.name;
    }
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

    const std::string longRoom (60000, 'q');
    const auto result = protocol::parsePacket (validPacket (longRoom));
    ASSERT_TRUE (result.ok());
    EXPECT_EQ (result.packet.roomCode.size(), 60000u);
}

TEST (StreamPacket, ReasonNamesAreDistinct)
{
    std::set<std::string_view> names;
    for (const auto error : protocol::allParseErrors)
        names.insert (protocol::toString (error));
    EXPECT_EQ (names.size(), std::size (protocol::allParseErrors));
}
