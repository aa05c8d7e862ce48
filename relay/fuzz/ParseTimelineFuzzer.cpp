// SPDX-License-Identifier: AGPL-3.0-or-later
// libFuzzer target for the timeline datagram parser: the relay reads every
// datagram that carries the timeline magic, from anyone, so no input may
// crash it or read out of bounds, and what it accepts must hold the
// format's rules and write back to the same timeline.
#include <StreamPacket.h>
#include <TimelineDatagram.h>

#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    namespace protocol = orra::protocol;
    const auto result = protocol::parseTimeline ({ data, size });
    if (! result.ok())
        return 0;

    const auto& t = result.timeline;
    if (size != protocol::timelineDatagramSize (result.roomCode.size()) || ! protocol::isValidRoomCode (result.roomCode)
        || t.streamFrame < 0 || (t.bpm && ! (*t.bpm >= protocol::minTimelineTempo && *t.bpm <= protocol::maxTimelineTempo))
        || (t.ppqPosition && ! std::isfinite (*t.ppqPosition)) || (t.loop && ! (t.loop->endPpq > t.loop->startPpq)))
        std::abort();

    // What was accepted writes back to a datagram that reads the same (a
    // field not given reads as absent whatever its bytes; written, it is zero).
    const auto again = protocol::encodeTimeline (result.roomCode, t);
    const auto reread = protocol::parseTimeline (again);
    if (again.size() != size || ! reread.ok() || reread.timeline != t || reread.roomCode != result.roomCode)
        std::abort();
    return 0;
}
