// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "listeners/ListenerProtocol.h"

#include <TimelineDatagram.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace orra::relay
{
// A room's notes, kept for the room's life, and the host timelines of its
// current stream that stamp them. The relay stamps a note, not the page:
// it has every timeline datagram of the stream (a page has only those since
// it joined, and may have missed one while reconnecting), and every note in
// a room is then read against one record, whoever wrote it.
class RoomNotes
{
public:
    explicit RoomNotes (std::size_t capacity) : capacity (capacity) {}

    // A timeline datagram of the current stream, at sampleRate.
    void timeline (const protocol::HostTimeline& timeline, int sampleRate);
    // A new stream: its frames count from 0 again, so the old timelines
    // stamp nothing of it. The notes stay.
    void streamRestarted();

    // Keeps a note on the stream at sampleRate and returns it stamped;
    // nullptr when the room is full.
    const listenerProtocol::Note* add (listenerProtocol::NoteRequest request, int sampleRate);
    const std::vector<listenerProtocol::Note>& all() const { return notes; }

    // Where frame stands by the latest timeline at or before it (the
    // earliest when it comes before them all), the transport carried on
    // at its tempo while playing and wrapped at its loop's end.
    static listenerProtocol::NoteStamp stamp (const protocol::HostTimeline& timeline, int64_t frame, int sampleRate);

private:
    // A listener's delay is seconds at most, and the plug-in sends its
    // timeline once a second: this reaches back far enough.
    static constexpr std::size_t timelinesKept = 64;

    const std::size_t capacity;
    std::deque<protocol::HostTimeline> timelines;
    int rate = 0;
    std::vector<listenerProtocol::Note> notes;
    std::uint64_t nextId = 1;
};
} // namespace orra::relay
