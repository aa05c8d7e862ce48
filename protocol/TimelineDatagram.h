// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Timeline datagram: where the host's transport stood at one frame of the
// stream, sent by the plug-in beside its stream packets, to the same relay
// from the same socket. The stream packets do not change; a relay or page
// that gets no timeline datagrams works as before. All integers and floats
// little-endian.
//
//   offset   size   field
//   0        19     magic "ORRAQUELTO_TIME_V1" and a zero byte
//   19       L+1    room code (as in stream packets) and a zero byte
//   20+L     8      stream frame, int64 >= 0: the frame position (as in stream
//                   packets) of the first frame of the block the fields below
//                   describe
//   28+L     4      flags, uint32: bit 0 playing, bit 1 recording, bit 2 looping;
//                   bits 8 to 16 say which fields the host gave (hasTimeInSamples
//                   and on, in the order below); no other bit is set
//   32+L     8      host time in samples, int64
//   40+L     8      host time in seconds, float64
//   48+L     8      position in quarter notes (PPQ), float64
//   56+L     8      tempo in beats per minute, float64, 1 to 1000
//   64+L     4      time signature numerator, int32, 1 to 64
//   68+L     4      time signature denominator, int32, a power of two from 1 to 64
//   72+L     8      the last bar's start, PPQ, float64
//   80+L     8      loop start, PPQ, float64
//   88+L     8      loop end, PPQ, float64, after the loop start
//   96+L     8      frame rate of the host's timecode, frames per second, float64,
//                   above 0 and at most 1000 (29.97 for NTSC)
//   104+L    8      the edit's origin, seconds, float64
//
// Total 112 + L bytes. A field the host did not give has its bit clear and
// is written as zero (a reader ignores it whatever it holds); every float
// given is finite.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orra::protocol
{
inline constexpr std::string_view timelineMagic = "ORRAQUELTO_TIME_V1";
inline constexpr std::size_t timelineMagicFieldSize = timelineMagic.size() + 1;
inline constexpr std::size_t timelineFieldBytes = 8 + 4 + 8 + 8 + 8 + 8 + 4 + 4 + 8 + 8 + 8 + 8 + 8;
inline constexpr double minTimelineTempo = 1.0;
inline constexpr double maxTimelineTempo = 1000.0;
inline constexpr int maxTimeSignatureValue = 64;
inline constexpr double maxTimelineFrameRate = 1000.0;

constexpr std::size_t timelineDatagramSize (std::size_t roomCodeLength)
{
    return timelineMagicFieldSize + roomCodeLength + 1 + timelineFieldBytes;
}

static_assert (timelineDatagramSize (7) == 119);

struct TimeSignature
{
    int32_t numerator = 4;
    int32_t denominator = 4;
    bool operator== (const TimeSignature&) const = default;
};

struct LoopPoints
{
    double startPpq = 0;
    double endPpq = 0;
    bool operator== (const LoopPoints&) const = default;
};

// What the host said of its transport for one block; fields it did not give
// are empty. Holds no pointer: filled on the audio thread without allocating.
struct HostTimeline
{
    int64_t streamFrame = 0;
    bool playing = false;
    bool recording = false;
    bool looping = false;
    std::optional<int64_t> timeInSamples;
    std::optional<double> timeInSeconds;
    std::optional<double> ppqPosition;
    std::optional<double> bpm;
    std::optional<TimeSignature> signature;
    std::optional<double> barStartPpq;
    std::optional<LoopPoints> loop;
    std::optional<double> frameRate;
    std::optional<double> editOriginSeconds;

    bool operator== (const HostTimeline&) const = default;
};

enum class TimelineError
{
    none,
    tooShort,
    badMagic,
    roomCodeUnterminated,
    roomCodeEmpty,
    roomCodeBadCharacter,
    sizeMismatch,
    negativeFrame,
    unknownFlags,
    notFinite,
    badTempo,
    badSignature,
    badLoop,
    badFrameRate,
};

inline constexpr TimelineError allTimelineErrors[] = {
    TimelineError::tooShort,     TimelineError::badMagic,      TimelineError::roomCodeUnterminated,
    TimelineError::roomCodeEmpty, TimelineError::roomCodeBadCharacter, TimelineError::sizeMismatch,
    TimelineError::negativeFrame, TimelineError::unknownFlags, TimelineError::notFinite,
    TimelineError::badTempo,     TimelineError::badSignature,  TimelineError::badLoop,
    TimelineError::badFrameRate,
};

// A short stable name, used in logs and metric labels.
std::string_view toString (TimelineError error);

struct TimelineResult
{
    TimelineError error = TimelineError::none;
    std::string_view roomCode; // points into the datagram
    HostTimeline timeline;

    bool ok() const { return error == TimelineError::none; }
};

// Whether bytes start with the timeline magic (a relay tells them from stream packets by it).
bool isTimelineDatagram (std::span<const std::uint8_t> bytes);

TimelineResult parseTimeline (std::span<const std::uint8_t> datagram);

// Writes the datagram into out, which must hold timelineDatagramSize (room
// code length) bytes; returns the bytes written, 0 when it does not fit or
// the room code is not valid. Allocates nothing.
std::size_t writeTimeline (std::string_view roomCode, const HostTimeline& timeline, std::span<std::uint8_t> out);
std::vector<std::uint8_t> encodeTimeline (std::string_view roomCode, const HostTimeline& timeline);
} // namespace orra::protocol
