// SPDX-License-Identifier: AGPL-3.0-or-later
#include "rooms/RoomNotes.h"

#include <algorithm>
#include <cmath>

namespace orra::relay
{
// Keeps the deque sorted by streamFrame, which the binary search in add() relies on. A change of
// rate empties it, since frames counted at two rates cannot be compared.
void RoomNotes::timeline (const protocol::HostTimeline& timeline, int sampleRate)
{
    if (sampleRate != rate)
        timelines.clear();
    rate = sampleRate;
    // Kept in frame order; one that comes out of order replaces nothing.
    if (! timelines.empty() && timeline.streamFrame < timelines.back().streamFrame)
        return;
    timelines.push_back (timeline);
    if (timelines.size() > timelinesKept)
        timelines.pop_front();
}

void RoomNotes::streamRestarted()
{
    timelines.clear();
}

listenerProtocol::NoteStamp RoomNotes::stamp (const protocol::HostTimeline& t, int64_t frame, int sampleRate)
{
    listenerProtocol::NoteStamp stamp;
    if (sampleRate <= 0)
        return stamp;
    // Negative when the frame lies before the timeline, so the position is carried backwards. A
    // stopped transport stays where it was.
    const auto elapsed = t.playing ? static_cast<double> (frame - t.streamFrame) / sampleRate : 0.0;
    stamp.bpm = t.bpm;
    stamp.signature = t.signature;
    if (t.timeInSeconds)
        stamp.hostSeconds = *t.timeInSeconds + elapsed;
    if (! t.ppqPosition)
        return stamp;

    auto ppq = *t.ppqPosition + elapsed * t.bpm.value_or (120.0) / 60.0;
    // With a loop from 4 to 8, a position of 9 becomes 4 + fmod (5, 4) = 5. A host already at or
    // past the loop's end is not wrapped.
    if (t.looping && t.loop && ppq >= t.loop->endPpq && *t.ppqPosition < t.loop->endPpq)
        ppq = t.loop->startPpq + std::fmod (ppq - t.loop->startPpq, t.loop->endPpq - t.loop->startPpq);
    stamp.ppq = ppq;

    // Bars from the start of the timeline, in the signature given (4/4 when
    // none is): the last bar's start the host gave anchors them.
    const auto signature = t.signature.value_or (protocol::TimeSignature { 4, 4 });
    const auto quartersPerBar = signature.numerator * 4.0 / signature.denominator;
    const auto quartersPerBeat = 4.0 / signature.denominator;
    const auto anchor = t.barStartPpq.value_or (0.0);
    // Floor, not truncation, so a position before the anchor falls in an earlier bar. In 3/4 with
    // the anchor at 6, ppq 10.5 is one bar on: barStart 9, anchorBar 2, so bar 4, beat 2.5.
    const auto barsFromAnchor = std::floor ((ppq - anchor) / quartersPerBar);
    const auto barStart = anchor + barsFromAnchor * quartersPerBar;
    const auto anchorBar = std::llround (anchor / quartersPerBar);
    stamp.bar = anchorBar + static_cast<int64_t> (barsFromAnchor) + 1;
    stamp.beat = 1.0 + (ppq - barStart) / quartersPerBeat;
    return stamp;
}

const listenerProtocol::Note* RoomNotes::add (listenerProtocol::NoteRequest request, int sampleRate)
{
    if (notes.size() >= capacity)
        return nullptr;

    listenerProtocol::Note note;
    note.id = nextId++;
    note.frame = request.frame;
    note.streamSeconds = sampleRate > 0 ? static_cast<double> (request.frame) / sampleRate : 0.0;
    note.name = std::move (request.name);
    note.text = std::move (request.text);
    // Without a timeline at this rate the note is still kept, with its stamp left empty.
    if (! timelines.empty() && sampleRate == rate)
    {
        // The latest timeline at or before the frame, else the earliest.
        auto at = std::upper_bound (timelines.begin(), timelines.end(), note.frame,
                                    [] (int64_t frame, const protocol::HostTimeline& t) { return frame < t.streamFrame; });
        const auto& timeline = at == timelines.begin() ? *at : *std::prev (at);
        note.stamp = stamp (timeline, note.frame, rate);
    }
    notes.push_back (std::move (note));
    // Points into the vector, so it holds only until the next note is added.
    return &notes.back();
}
} // namespace orra::relay
