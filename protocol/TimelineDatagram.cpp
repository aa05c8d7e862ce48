// SPDX-License-Identifier: AGPL-3.0-or-later
#include "TimelineDatagram.h"

#include "StreamPacket.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace orra::protocol
{
namespace
{
// Converts a host transport snapshot to and from the timeline datagram, a fixed run of
// little-endian fields behind a magic and a zero-terminated room code. Parsing goes from the
// outside in: magic, room code and exact size first, then the raw fields, then the flags that
// decide which of them count, and finally the value rules in check. Writing goes the other way,
// deriving the flags from which optionals hold a value. The flag bits, the Reader calls and the
// Writer calls describe one layout, so a change to any of them has to be made in all three.
enum Flag : std::uint32_t
{
    playingFlag = 1u << 0,
    recordingFlag = 1u << 1,
    loopingFlag = 1u << 2,
    hasTimeInSamples = 1u << 8,
    hasTimeInSeconds = 1u << 9,
    hasPpqPosition = 1u << 10,
    hasTempo = 1u << 11,
    hasSignature = 1u << 12,
    hasBarStart = 1u << 13,
    hasLoop = 1u << 14,
    hasFrameRate = 1u << 15,
    hasEditOrigin = 1u << 16,
};
// Bits 0 to 2 and 8 to 16, the union of the flags above. A new flag has to be added here too, or
// parseTimeline answers unknownFlags for it.
constexpr std::uint32_t knownFlags = 0x1ff07u;

// Reads fixed fields in order from a span that holds them all.
class Reader
{
public:
    // Takes no length and checks none: the caller must have proved that all the fields fit.
    explicit Reader (const std::uint8_t* at) : next (at) {}

    // Builds the value byte by byte, lowest first, so neither the machine's byte order nor the
    // alignment of the field matters: 2c 01 00 00 gives 0x2c + (0x01 << 8) = 300. Widening each
    // byte before the shift keeps shifts of up to 56 bits defined.
    template <typename Unsigned>
    Unsigned unsignedValue()
    {
        Unsigned value = 0;
        for (std::size_t i = 0; i < sizeof (Unsigned); ++i)
            value |= static_cast<Unsigned> (static_cast<Unsigned> (next[i]) << (8 * i));
        next += sizeof (Unsigned);
        return value;
    }

    int64_t int64() { return static_cast<int64_t> (unsignedValue<std::uint64_t>()); }
    int32_t int32() { return static_cast<int32_t> (unsignedValue<std::uint32_t>()); }
    double float64() { return std::bit_cast<double> (unsignedValue<std::uint64_t>()); }

private:
    const std::uint8_t* next;
};

// The mirror of Reader, equally without bounds checks; writeTimeline compares the buffer's size
// before creating one.
class Writer
{
public:
    explicit Writer (std::uint8_t* at) : next (at) {}

    template <typename Unsigned>
    void unsignedValue (Unsigned value)
    {
        for (std::size_t i = 0; i < sizeof (Unsigned); ++i)
            *next++ = static_cast<std::uint8_t> ((value >> (8 * i)) & 0xffu);
    }

    void int64 (int64_t value) { unsignedValue (static_cast<std::uint64_t> (value)); }
    void int32 (int32_t value) { unsignedValue (static_cast<std::uint32_t> (value)); }
    void float64 (double value) { unsignedValue (std::bit_cast<std::uint64_t> (value)); }
    // Appends the zero byte that ends both the magic and the room code on the wire.
    void bytes (std::string_view text)
    {
        std::memcpy (next, text.data(), text.size());
        next += text.size();
        *next++ = 0;
    }

private:
    std::uint8_t* next;
};

// A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4. Testing for
// above zero first rejects 0 and keeps value - 1 from overflowing on the lowest int32.
bool isPowerOfTwo (int32_t value) { return value > 0 && (value & (value - 1)) == 0; }

// The fields' own rules, once the layout has been read.
TimelineError check (const HostTimeline& t)
{
    // An absent field counts as finite. This test has to precede the range tests, because every
    // ordered comparison with NaN is false and a NaN tempo would pass both limits.
    const auto finite = [] (const std::optional<double>& value) { return ! value || std::isfinite (*value); };
    if (! finite (t.timeInSeconds) || ! finite (t.ppqPosition) || ! finite (t.bpm) || ! finite (t.barStartPpq)
        || ! finite (t.frameRate) || ! finite (t.editOriginSeconds)
        || (t.loop && (! std::isfinite (t.loop->startPpq) || ! std::isfinite (t.loop->endPpq))))
        return TimelineError::notFinite;
    if (t.bpm && (*t.bpm < minTimelineTempo || *t.bpm > maxTimelineTempo))
        return TimelineError::badTempo;
    if (t.signature
        && (t.signature->numerator < 1 || t.signature->numerator > maxTimeSignatureValue
            || ! isPowerOfTwo (t.signature->denominator) || t.signature->denominator > maxTimeSignatureValue))
        return TimelineError::badSignature;
    // A loop of zero length is refused as well as a reversed one.
    if (t.loop && t.loop->endPpq <= t.loop->startPpq)
        return TimelineError::badLoop;
    if (t.frameRate && (*t.frameRate <= 0 || *t.frameRate > maxTimelineFrameRate))
        return TimelineError::badFrameRate;
    return TimelineError::none;
}
} // namespace

std::string_view toString (TimelineError error)
{
    // Without a default case, compilers that warn about switches can point out an enumerator that
    // has no name here.
    switch (error)
    {
        case TimelineError::none:                 return "ok";
        case TimelineError::tooShort:             return "too_short";
        case TimelineError::badMagic:             return "bad_magic";
        case TimelineError::roomCodeUnterminated: return "room_unterminated";
        case TimelineError::roomCodeEmpty:        return "room_empty";
        case TimelineError::roomCodeBadCharacter: return "room_bad_character";
        case TimelineError::sizeMismatch:         return "size_mismatch";
        case TimelineError::negativeFrame:        return "negative_frame";
        case TimelineError::unknownFlags:         return "unknown_flags";
        case TimelineError::notFinite:            return "not_finite";
        case TimelineError::badTempo:             return "bad_tempo";
        case TimelineError::badSignature:         return "bad_signature";
        case TimelineError::badLoop:              return "bad_loop";
        case TimelineError::badFrameRate:         return "bad_frame_rate";
    }
    return "unknown";
}

bool isTimelineDatagram (std::span<const std::uint8_t> bytes)
{
    // The size test comes first because the comparison and the index after it read 19 bytes
    // unchecked.
    return bytes.size() >= timelineMagicFieldSize
           && std::equal (timelineMagic.begin(), timelineMagic.end(), bytes.begin(), [] (char c, std::uint8_t b) { return static_cast<std::uint8_t> (c) == b; })
           && bytes[timelineMagic.size()] == 0;
}

TimelineResult parseTimeline (std::span<const std::uint8_t> datagram)
{
    TimelineResult result;
    // The smallest datagram has a room code of one character, 113 bytes. Anything shorter ends
    // here, even if its magic is wrong too.
    if (datagram.size() < timelineDatagramSize (1))
    {
        result.error = TimelineError::tooShort;
        return result;
    }
    if (! isTimelineDatagram (datagram))
    {
        result.error = TimelineError::badMagic;
        return result;
    }

    const auto rest = datagram.subspan (timelineMagicFieldSize);
    const auto end = std::find (rest.begin(), rest.end(), std::uint8_t { 0 });
    if (end == rest.end())
    {
        result.error = TimelineError::roomCodeUnterminated;
        return result;
    }
    const std::string_view room (reinterpret_cast<const char*> (rest.data()), static_cast<std::size_t> (end - rest.begin()));
    if (room.empty())
    {
        result.error = TimelineError::roomCodeEmpty;
        return result;
    }
    if (! std::all_of (room.begin(), room.end(), isRoomCodeCharacter))
    {
        result.error = TimelineError::roomCodeBadCharacter;
        return result;
    }
    // Ties the total to the room code just found: 7 characters need exactly 119 bytes. From here
    // on the 92 bytes of fields are known to be present, which Reader relies on.
    if (datagram.size() != timelineDatagramSize (room.size()))
    {
        result.error = TimelineError::sizeMismatch;
        return result;
    }
    // Set before the field checks, so errors from negativeFrame on still carry the room code;
    // earlier ones leave it empty.
    result.roomCode = room;

    Reader read (datagram.data() + timelineMagicFieldSize + room.size() + 1);
    auto& t = result.timeline;
    // Every field is read, given or not, since each read moves the cursor to the next one.
    // Separate statements keep the reads in wire order.
    t.streamFrame = read.int64();
    const auto flags = read.unsignedValue<std::uint32_t>();
    const auto timeInSamples = read.int64();
    const auto timeInSeconds = read.float64();
    const auto ppq = read.float64();
    const auto bpm = read.float64();
    const auto numerator = read.int32();
    const auto denominator = read.int32();
    const auto barStart = read.float64();
    const auto loopStart = read.float64();
    const auto loopEnd = read.float64();
    const auto frameRate = read.float64();
    const auto editOrigin = read.float64();

    if (t.streamFrame < 0)
    {
        result.error = TimelineError::negativeFrame;
        return result;
    }
    if ((flags & ~knownFlags) != 0)
    {
        result.error = TimelineError::unknownFlags;
        return result;
    }
    // Only flagged fields reach the timeline: flags of 0x801 set playing and bpm and leave the
    // other optionals empty, whatever their bytes hold.
    const auto given = [flags] (Flag flag) { return (flags & flag) != 0; };
    t.playing = given (playingFlag);
    t.recording = given (recordingFlag);
    t.looping = given (loopingFlag);
    if (given (hasTimeInSamples)) t.timeInSamples = timeInSamples;
    if (given (hasTimeInSeconds)) t.timeInSeconds = timeInSeconds;
    if (given (hasPpqPosition)) t.ppqPosition = ppq;
    if (given (hasTempo)) t.bpm = bpm;
    if (given (hasSignature)) t.signature = TimeSignature { numerator, denominator };
    if (given (hasBarStart)) t.barStartPpq = barStart;
    if (given (hasLoop)) t.loop = LoopPoints { loopStart, loopEnd };
    if (given (hasFrameRate)) t.frameRate = frameRate;
    if (given (hasEditOrigin)) t.editOriginSeconds = editOrigin;
    // Runs last so that it judges only the fields given. On an error the timeline stays filled in,
    // so test ok() before using it.
    result.error = check (t);
    return result;
}

std::size_t writeTimeline (std::string_view roomCode, const HostTimeline& t, std::span<std::uint8_t> out)
{
    const auto size = timelineDatagramSize (roomCode.size());
    // Nothing is written to out on failure. Field values are not checked against the limits here:
    // a tempo of 0 would be written, and parseTimeline would answer badTempo.
    if (! isValidRoomCode (roomCode) || out.size() < size)
        return 0;

    std::uint32_t flags = (t.playing ? playingFlag : 0u) | (t.recording ? recordingFlag : 0u) | (t.looping ? loopingFlag : 0u);
    const auto mark = [&flags] (bool present, Flag flag) { flags |= present ? static_cast<std::uint32_t> (flag) : 0u; };
    mark (t.timeInSamples.has_value(), hasTimeInSamples);
    mark (t.timeInSeconds.has_value(), hasTimeInSeconds);
    mark (t.ppqPosition.has_value(), hasPpqPosition);
    mark (t.bpm.has_value(), hasTempo);
    mark (t.signature.has_value(), hasSignature);
    mark (t.barStartPpq.has_value(), hasBarStart);
    mark (t.loop.has_value(), hasLoop);
    mark (t.frameRate.has_value(), hasFrameRate);
    mark (t.editOriginSeconds.has_value(), hasEditOrigin);

    Writer write (out.data());
    write.bytes (timelineMagic);
    write.bytes (roomCode);
    write.int64 (t.streamFrame);
    write.unsignedValue (flags);
    // Absent fields still take up their bytes, as zero, so every later offset stays fixed.
    write.int64 (t.timeInSamples.value_or (0));
    write.float64 (t.timeInSeconds.value_or (0.0));
    write.float64 (t.ppqPosition.value_or (0.0));
    write.float64 (t.bpm.value_or (0.0));
    // The zeros are spelled out because a default TimeSignature is 4/4; a default LoopPoints is
    // already zero.
    const auto signature = t.signature.value_or (TimeSignature { 0, 0 });
    write.int32 (signature.numerator);
    write.int32 (signature.denominator);
    write.float64 (t.barStartPpq.value_or (0.0));
    const auto loop = t.loop.value_or (LoopPoints {});
    write.float64 (loop.startPpq);
    write.float64 (loop.endPpq);
    write.float64 (t.frameRate.value_or (0.0));
    write.float64 (t.editOriginSeconds.value_or (0.0));
    return size;
}

std::vector<std::uint8_t> encodeTimeline (std::string_view roomCode, const HostTimeline& timeline)
{
    std::vector<std::uint8_t> bytes (timelineDatagramSize (roomCode.size()));
    // Shrinks to what was written: an invalid room code gives 0 and so an empty vector.
    bytes.resize (writeTimeline (roomCode, timeline, bytes));
    return bytes;
}
} // namespace orra::protocol
