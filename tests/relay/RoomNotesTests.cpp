// SPDX-License-Identifier: AGPL-3.0-or-later
// A room's notes: where each lands on the host's timeline, and how many a
// room keeps.
#include "rooms/RoomNotes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace
{
using namespace orra;
using relay::RoomNotes;
using Timeline = protocol::HostTimeline;

constexpr int rate = 48000;

// A timeline at stream frame `frame` with the host at `ppq` quarter notes. The time in seconds is
// derived as if the tempo had held from zero: 16 quarters at 120 bpm give 8 s.
Timeline playing (int64_t frame, double ppq, double bpm = 120.0, protocol::TimeSignature signature = { 4, 4 })
{
    Timeline t;
    t.streamFrame = frame;
    t.playing = true;
    t.ppqPosition = ppq;
    t.bpm = bpm;
    t.signature = signature;
    t.timeInSeconds = ppq * 60.0 / bpm;
    return t;
}

TEST (RoomNotes, EachNoteLandsOnTheBarAndBeatItsFrameWasPlayedAt)
{
    struct Case
    {
        const char* what;
        std::vector<Timeline> timelines;
        int64_t frame;
        std::optional<int64_t> bar;
        // Bar and beat both count from 1, and the beat may be fractional. Both are empty when no
        // timeline gives a musical position.
        std::optional<double> beat;
    };
    // Frame 240000 is 5 s, or 10 quarters, past 16. That reaches 26, and the 8-quarter loop wraps
    // it to 18: bar 5, beat 3.
    auto looping = playing (0, 16.0);
    looping.looping = true;
    looping.loop = protocol::LoopPoints { 16.0, 24.0 }; // bars 5 and 6
    // While stopped, later frames don't move the position: 33 quarters stays bar 9, beat 2.
    auto stopped = playing (0, 33.0);
    stopped.playing = false;
    Timeline noPosition;
    noPosition.playing = true;
    noPosition.timeInSeconds = 10.0;
    auto fromBarStart = playing (0, 17.0, 120.0, { 3, 4 });
    fromBarStart.barStartPpq = 15.0; // bar 6 in 3/4

    // At 120 bpm a quarter note lasts 24000 frames. In the first case 72000 frames add 3 quarters
    // to 16, and 19 is beat 4 of the bar starting at 16.
    const Case cases[] = {
        { "120 bpm in 4/4 from bar 5, 1.5 s on", { playing (0, 16.0) }, 72000, 5, 4.0 },
        { "the next bar's first beat", { playing (0, 16.0) }, 96000, 6, 1.0 },
        { "between two timelines: the earlier one, carried on", { playing (0, 16.0), playing (480000, 64.0) }, 240000, 7, 3.0 },
        { "after a locate: the timeline after it", { playing (0, 16.0), playing (480000, 64.0) }, 504000, 17, 2.0 },
        { "before the first timeline: it, carried back", { playing (96000, 20.0) }, 48000, 5, 3.0 },
        { "past the loop's end: wrapped into it", { looping }, 240000, 5, 3.0 },
        { "stopped: where it stands", { stopped }, 480000, 9, 2.0 },
        { "3/4 from the bar start the host gave", { fromBarStart }, 12000, 6, 3.5 },
        { "a host without a musical position: no bar", { noPosition }, 48000, std::nullopt, std::nullopt },
        { "no timeline at all", {}, 48000, std::nullopt, std::nullopt },
    };

    for (const auto& c : cases)
    {
        RoomNotes notes (10);
        for (const auto& t : c.timelines)
            notes.timeline (t, rate);
        const auto* note = notes.add ({ c.frame, "here", "Anna" }, rate);
        ASSERT_NE (note, nullptr) << c.what;
        EXPECT_EQ (note->stamp.bar, c.bar) << c.what;
        // Fatal on a mismatch, so the dereference below runs only when both sides hold a beat.
        ASSERT_EQ (note->stamp.beat.has_value(), c.beat.has_value()) << c.what;
        if (c.beat)
            EXPECT_NEAR (*note->stamp.beat, *c.beat, 1e-9) << c.what;
        // Comes from the frame and rate alone, so it is expected even without a timeline.
        EXPECT_DOUBLE_EQ (note->streamSeconds, static_cast<double> (c.frame) / rate) << c.what;
    }

    RoomNotes seconds (10);
    seconds.timeline (noPosition, rate);
    EXPECT_DOUBLE_EQ (*seconds.add ({ 48000, "x", "" }, rate)->stamp.hostSeconds, 11.0) << "the host's own time carried on";
}

TEST (RoomNotes, ARoomKeepsItsNotesInOrderUpToItsBoundAndAcrossARestart)
{
    RoomNotes notes (3);
    notes.timeline (playing (0, 16.0), rate);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE (notes.add ({ i * 1000, "note " + std::to_string (i), "" }, rate), nullptr);
    EXPECT_EQ (notes.add ({ 5000, "one too many", "" }, rate), nullptr);

    // A new stream counts its frames from 0 again: the old timeline stamps nothing of it.
    notes.streamRestarted();
    // A second room, as the first is full and would refuse the note whose missing stamp is checked
    // here.
    RoomNotes more (4);
    more.timeline (playing (0, 16.0), rate);
    more.streamRestarted();
    const auto* after = more.add ({ 1000, "after", "" }, rate);
    ASSERT_NE (after, nullptr);
    EXPECT_FALSE (after->stamp.bar.has_value());

    // The refused note left no trace and the restart dropped nothing: ids still run 1 to 3 in the
    // order added.
    ASSERT_EQ (notes.all().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ (notes.all()[i].id, i + 1);
        EXPECT_EQ (notes.all()[i].text, "note " + std::to_string (i));
    }
}
} // namespace
