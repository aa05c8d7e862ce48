// SPDX-License-Identifier: AGPL-3.0-or-later
#include "StreamPacket.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace orra::protocol
{
namespace
{
// Turns stream packets into views and back. parsePacket() checks a datagram in a fixed order,
// stops at the first error and returns a PacketView that borrows the room code and the samples
// from the datagram; PacketView::sample() decodes floats one at a time. packetLength() only
// measures a packet, so that a run of them can be cut up before each piece goes to parsePacket().
// encodePacket() writes the same layout without checking its arguments.
template <typename Integer>
Integer readLittleEndian (const std::uint8_t* bytes)
{
    using Unsigned = std::make_unsigned_t<Integer>;
    Unsigned value = 0;

    for (std::size_t i = 0; i < sizeof (Integer); ++i)
        value |= static_cast<Unsigned> (static_cast<Unsigned> (bytes[i]) << (8 * i));

    return static_cast<Integer> (value);
}

// The type of value decides how many bytes are written, so callers must pass exactly the field's
// width.
template <typename Integer>
void appendLittleEndian (std::vector<std::uint8_t>& out, Integer value)
{
    auto bits = static_cast<std::make_unsigned_t<Integer>> (value);

    for (std::size_t i = 0; i < sizeof (Integer); ++i)
    {
        out.push_back (static_cast<std::uint8_t> (bits & 0xffu));
        bits = static_cast<decltype (bits)> (bits >> 8);
    }
}
} // namespace

std::string_view toString (ParseError error)
{
    switch (error)
    {
        case ParseError::none:                 return "ok";
        case ParseError::tooShort:             return "too_short";
        case ParseError::badMagic:             return "bad_magic";
        case ParseError::roomCodeUnterminated: return "room_unterminated";
        case ParseError::roomCodeEmpty:        return "room_empty";
        case ParseError::roomCodeBadCharacter: return "room_bad_character";
        case ParseError::negativeCounter:      return "negative_counter";
        case ParseError::positionMismatch:     return "position_mismatch";
        case ParseError::badSampleRate:        return "bad_sample_rate";
        case ParseError::badChannelCount:      return "bad_channel_count";
        case ParseError::badFrameCount:        return "bad_frame_count";
        case ParseError::sizeMismatch:         return "size_mismatch";
    }

    // Reached only by a value outside the enum: every enumerator returns above.
    return "unknown";
}

bool isRoomCodeCharacter (char c)
{
    // Upper case is refused, not folded: "room-1" passes, "Room-1" does not.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool isValidRoomCode (std::string_view code)
{
    return ! code.empty() && std::all_of (code.begin(), code.end(), isRoomCodeCharacter);
}

float PacketView::sample (std::size_t index) const
{
    // There is no bounds check: index must be below samplesPerPacket, on a packet that parsed.
    // Index 511 reads bytes 2044 to 2047. The bits are taken as they are, so NaN and infinities
    // can come out.
    return std::bit_cast<float> (readLittleEndian<std::uint32_t> (sampleBytes.data() + index * sizeof (float)));
}

ParseResult parsePacket (std::span<const std::uint8_t> datagram)
{
    ParseResult result;
    // Clears the packet, so a failed result carries no half-read fields.
    auto fail = [&result] (ParseError error)
    {
        result.error = error;
        result.packet = {};
        return result;
    };

    // The shortest packet has a one-character room code and 2096 bytes, which also covers the
    // magic compared below. A 2095-byte datagram with an empty room code therefore reports
    // tooShort, not roomCodeEmpty.
    if (datagram.size() < minimumPacketSize)
        return fail (ParseError::tooShort);

    if (std::memcmp (datagram.data(), magic.data(), magic.size()) != 0 || datagram[magic.size()] != 0)
        return fail (ParseError::badMagic);

    const auto* roomStart = datagram.data() + magicFieldSize;
    const auto* end = datagram.data() + datagram.size();
    const auto* terminator = std::find (roomStart, end, std::uint8_t { 0 });

    if (terminator == end)
        return fail (ParseError::roomCodeUnterminated);

    const auto roomLength = static_cast<std::size_t> (terminator - roomStart);

    if (roomLength == 0)
        return fail (ParseError::roomCodeEmpty);

    const std::string_view room (reinterpret_cast<const char*> (roomStart), roomLength);

    if (! isValidRoomCode (room))
        return fail (ParseError::roomCodeBadCharacter);

    // The field reads below have no checks of their own and rely on this exact size. With a
    // 7-character room code the terminator is at byte 25, the counters and format take bytes 26 to
    // 53, and the samples 54 to 2101, the last of 2102.
    if (datagram.size() != packetSize (roomLength))
        return fail (ParseError::sizeMismatch);

    const auto* field = terminator + 1;
    auto& packet = result.packet;
    packet.roomCode = room;
    packet.sequence = readLittleEndian<int64_t> (field);
    packet.framePosition = readLittleEndian<int64_t> (field + 8);
    packet.sampleRate = readLittleEndian<int32_t> (field + 16);
    packet.channels = readLittleEndian<int32_t> (field + 20);
    packet.frames = readLittleEndian<int32_t> (field + 24);
    packet.sampleBytes = { field + counterAndFormatBytes, sampleBytesPerPacket };

    if (packet.sequence < 0 || packet.framePosition < 0)
        return fail (ParseError::negativeCounter);

    // The division comes first because the product could overflow int64, which is undefined for
    // signed integers. Sequence 3 must come with frame position 768.
    if (packet.sequence > INT64_MAX / framesPerPacket || packet.framePosition != packet.sequence * framesPerPacket)
        return fail (ParseError::positionMismatch);

    if (packet.sampleRate <= 0 || packet.sampleRate > maxSampleRate)
        return fail (ParseError::badSampleRate);

    if (packet.channels != channelsPerPacket)
        return fail (ParseError::badChannelCount);

    if (packet.frames != framesPerPacket)
        return fail (ParseError::badFrameCount);

    return result;
}

std::size_t packetLength (std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < magicFieldSize || std::memcmp (bytes.data(), magic.data(), magic.size()) != 0 || bytes[magic.size()] != 0)
        return 0;

    const auto roomCode = bytes.subspan (magicFieldSize);
    const auto terminator = std::find (roomCode.begin(), roomCode.end(), std::uint8_t { 0 });
    if (terminator == roomCode.end())
        return 0;

    // Worked out from the room code's length alone, so it may exceed bytes.size(); an empty room
    // code still gives 2095.
    return packetSize (static_cast<std::size_t> (terminator - roomCode.begin()));
}

std::vector<std::uint8_t> encodePacket (std::string_view roomCode,
                                        int64_t sequence,
                                        int32_t sampleRate,
                                        std::span<const float> interleaved)
{
    std::vector<std::uint8_t> out;
    out.reserve (packetSize (roomCode.size()));

    out.insert (out.end(), magic.begin(), magic.end());
    out.push_back (0);
    out.insert (out.end(), roomCode.begin(), roomCode.end());
    out.push_back (0);
    appendLittleEndian (out, sequence);
    // sequence must lie between 0 and INT64_MAX / framesPerPacket for the product to fit and for
    // parsePacket() to accept it.
    appendLittleEndian (out, sequence * framesPerPacket);
    appendLittleEndian (out, sampleRate);
    appendLittleEndian (out, int32_t { channelsPerPacket });
    appendLittleEndian (out, int32_t { framesPerPacket });

    // Writes 512 samples whatever interleaved holds: missing ones become silence and extra ones
    // are ignored, so the size agrees with packetSize().
    for (std::size_t i = 0; i < samplesPerPacket; ++i)
        appendLittleEndian (out, std::bit_cast<std::uint32_t> (i < interleaved.size() ? interleaved[i] : 0.0f));

    return out;
}
} // namespace orra::protocol
