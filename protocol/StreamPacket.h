// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Stream packet: one UDP datagram from the plug-in to the relay.
//
//   offset   size   field
//   0        18     magic "ORRAQUELTO_PCM_V3" and a zero byte
//   18       L+1    room code (a-z 0-9 - _, at least one) and a zero byte
//   19+L     8      sequence number, int64 LE, 0 for the first packet of a stream
//   27+L     8      frame position, int64 LE, always 256 x sequence number
//   35+L     4      sample rate in Hz, int32 LE
//   39+L     4      channel count, int32 LE, always 2
//   43+L     4      frames in the packet, int32 LE, always 256
//   47+L     2048   512 float32 LE samples, interleaved L R L R ...
//
// Total 2095 + L bytes; nothing follows the samples.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orra::protocol
{
inline constexpr std::string_view magic = "ORRAQUELTO_PCM_V3";
inline constexpr std::size_t magicFieldSize = magic.size() + 1;
inline constexpr int channelsPerPacket = 2;
inline constexpr int framesPerPacket = 256;
inline constexpr std::size_t samplesPerPacket = channelsPerPacket * framesPerPacket;
inline constexpr std::size_t sampleBytesPerPacket = samplesPerPacket * sizeof (float);
inline constexpr std::size_t counterAndFormatBytes = 8 + 8 + 4 + 4 + 4;
inline constexpr int maxSampleRate = 768000;
// Browsers play 3000 Hz to 768 kHz; a stream below that parses but cannot be heard.
inline constexpr int minPlayableSampleRate = 3000;

constexpr std::size_t packetSize (std::size_t roomCodeLength)
{
    return magicFieldSize + roomCodeLength + 1 + counterAndFormatBytes + sampleBytesPerPacket;
}

static_assert (packetSize (7) == 2102);

inline constexpr std::size_t minimumPacketSize = packetSize (1);

enum class ParseError
{
    none,
    tooShort,
    badMagic,
    roomCodeUnterminated,
    roomCodeEmpty,
    roomCodeBadCharacter,
    negativeCounter,
    positionMismatch,
    badSampleRate,
    badChannelCount,
    badFrameCount,
    sizeMismatch,
};

inline constexpr ParseError allParseErrors[] = {
    ParseError::tooShort,        ParseError::badMagic,          ParseError::roomCodeUnterminated,
    ParseError::roomCodeEmpty,   ParseError::roomCodeBadCharacter, ParseError::negativeCounter,
    ParseError::positionMismatch, ParseError::badSampleRate,    ParseError::badChannelCount,
    ParseError::badFrameCount,   ParseError::sizeMismatch,
};

// A short stable name, used in logs and metric labels.
std::string_view toString (ParseError error);

bool isRoomCodeCharacter (char c);
bool isValidRoomCode (std::string_view code);

// A decoded packet. Views point into the datagram, which must outlive it.
struct PacketView
{
    std::string_view roomCode;
    int64_t sequence = 0;
    int64_t framePosition = 0;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t frames = 0;
    std::span<const std::uint8_t> sampleBytes;

    // Sample i of the interleaved block (frame i / 2, channel i % 2).
    float sample (std::size_t index) const;
};

struct ParseResult
{
    ParseError error = ParseError::none;
    PacketView packet;

    bool ok() const { return error == ParseError::none; }
};

ParseResult parsePacket (std::span<const std::uint8_t> datagram);

// The length of the packet that starts at bytes, from where its room code
// ends, so that packets sent back to back can be told apart; 0 when bytes
// does not start with the magic and a terminated room code. The packet itself
// still needs parsePacket.
std::size_t packetLength (std::span<const std::uint8_t> bytes);

// Builds a packet byte for byte as the plug-in does; for the relay's tests,
// tools and benchmarks. interleaved must hold samplesPerPacket values.
std::vector<std::uint8_t> encodePacket (std::string_view roomCode,
                                        int64_t sequence,
                                        int32_t sampleRate,
                                        std::span<const float> interleaved);
} // namespace orra::protocol
