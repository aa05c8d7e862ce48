// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Every text message between the relay and a listener, built and read in
// one place. After the WebSocket opens a listener gets the room's hello and
// then the tier it is on; the hello again whenever the stream starts, stops
// or changes rate; a tier message whenever its tier changes; the room's
// summary every couple of seconds while its page shows the room view; an
// error when it asked for something the relay will not do; a pong for each
// ping. Binary messages carry the stream: the source's packets, or Opus
// frame messages, back to back, and only while the listener wants audio. A
// listener sends tier requests, whether it wants audio (a page that has not
// pressed Listen does not), its own figures (a report) every few seconds,
// whether its page shows the room view, and a ping when it has heard
// nothing for a while.

#include "core/Types.h"

#include <TimelineDatagram.h>
#include "tiers/Tiers.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orra::relay::listenerProtocol
{
// What a hello says of the room's stream.
struct StreamState
{
    std::string_view room; // [a-z0-9_-]: needs no JSON escaping
    int sampleRate = 0;    // 0 before the first packet
    bool live = false;
    std::array<bool, tierCount> tierAvailable { true, true, true };
    bool roomView = true; // whether this relay shows the room view
    bool notes = true;    // whether it takes listeners' notes
};

// {"type":"hello","room":...,"sampleRate":...,"channels":2,"framesPerPacket":256,"live":...,"tiers":[...],"roomView":...,"notes":...}
std::string hello (const StreamState& stream);

// {"type":"timeline","frame":...,"playing":...,"recording":...,"looping":...} and
// whichever of "samples", "seconds", "ppq", "bpm", "signature" ([n, d]),
// "barStartPpq", "loop" ([start, end] in PPQ), "frameRate" and "editOrigin"
// the host gave: where the producer's transport stood at stream frame
// "frame" (in the stream packets' frame positions).
std::string timeline (const protocol::HostTimeline& timeline);

// {"type":"tier","tier":...} with the Opus tiers' codec fields, and why the
// relay chose it when it did ("encoder_failed", "tier_unavailable").
std::string tier (Tier tier, std::string_view reason = {});

enum class Error
{
    unknownTier,        // the name asked for is not a tier (it is not echoed: it is the client's text)
    tooManyTierChanges, // faster than a person changes tiers
    reportMalformed,    // not a JSON object, or a report or view request that is not one whole
    reportTooLarge,     // a text over maxListenerTextBytes
    reportBadName,      // a display name too long, or with control or direction characters
    reportTooFrequent,  // reports or view changes faster than a page sends them
    noteMalformed,      // a note without a frame or a text, or not one whole
    noteBadText,        // empty, over maxNoteCharacters, or with control or direction characters
    noteBadName,        // a name as reportBadName says
    noteTooFrequent,    // more than one note per RelayConfig::minNoteInterval
    notesFull,          // the room holds RelayConfig::maxNotesPerRoom notes
    notesOff,           // this relay takes no notes (--no-notes)
};
inline constexpr std::size_t noteErrorCount = 6;

// {"type":"error","reason":...,"message":...}: made once, shared by every listener.
const SharedText& error (Error error);

//==============================================================================
// What a listener says of how it hears the stream. "reconnecting" is the
// relay's own word for a page whose connection dropped: it keeps that row a
// little while for the page to come back.
enum class ListenerState : std::uint8_t
{
    playing,
    buffering,    // listening, waiting for audio
    stopped,      // listening, but there is no stream (or the device paused it)
    idle,         // the page is open, Listen not pressed
    reconnecting,
};
inline constexpr std::size_t listenerStateCount = 5;
const char* toString (ListenerState state);

enum class Engine : std::uint8_t
{
    blink,
    gecko,
    webkit,
    other,
};
const char* toString (Engine engine);

// A note of maxNoteCharacters in any script, escaped, fits.
inline constexpr std::size_t maxListenerTextBytes = 4096;
inline constexpr std::size_t maxNameCharacters = 32;
inline constexpr std::size_t maxNoteCharacters = 500;
// A report's counts cover a minute; a minute holds far fewer of either.
inline constexpr std::uint32_t maxCountPerMinute = 100000;
inline constexpr std::uint32_t maxDelayMs = 60000;

// {"type":"report","id":"<16 hex>","state":...,"delayMs":...|null,"glitches":...,"lost":...,"engine":...,"name":...}
// glitches and lost: over the page's last minute. The id is the page's own,
// random, kept only while the page is open: it lets a reconnecting page take
// its row back, and is never shown or sent to anyone.
struct ListenerReport
{
    std::string id;
    ListenerState state = ListenerState::idle;
    std::optional<std::uint32_t> delayMs;
    std::uint32_t glitches = 0;
    std::uint32_t lost = 0;
    Engine engine = Engine::other;
    std::string name; // plain text, at most maxNameCharacters; empty: none

    bool operator== (const ListenerReport&) const = default;
};

struct TierRequest
{
    std::optional<Tier> tier; // nullopt: a name that is no tier
};

// {"type":"view","open":true|false}: the page shows the room view, or not.
struct ViewRequest
{
    bool open = false;
};

// {"type":"audio","on":true|false}: the page plays the stream, or not. A
// listener that connected with ?audio=off gets no audio until it asks.
struct AudioRequest
{
    bool on = false;
};

// {"type":"ping"}: answered with {"type":"pong"}, so that a page can tell a
// quiet room from a dead connection.
struct PingRequest
{
};
const SharedText& pong();

// {"type":"note","frame":<stream frame>,"text":...,"name":...}: a listener's
// note on the stream at the frame it heard when it began to write it. The
// text is plain (line breaks allowed), the name as a report's.
struct NoteRequest
{
    int64_t frame = 0;
    std::string text;
    std::string name;
};

// Where a note stands on the producer's timeline: read from the host's
// timeline datagrams around its frame; empty without them.
struct NoteStamp
{
    std::optional<double> ppq;
    std::optional<int64_t> bar; // from 1
    std::optional<double> beat; // from 1, with its fraction
    std::optional<double> bpm;
    std::optional<protocol::TimeSignature> signature;
    std::optional<double> hostSeconds;
};

struct Note
{
    std::uint64_t id = 0; // in the order the relay took them
    int64_t frame = 0;
    double streamSeconds = 0; // the frame at the stream's rate
    std::string name;
    std::string text;
    NoteStamp stamp;
};

// {"type":"note","note":{...}} for one note as it comes, and
// {"type":"notes","notes":[...]} for the room's notes on joining, each
// {"id","frame","streamSeconds","name","text"} with whichever of "ppq",
// "bar", "beat", "bpm", "signature" and "hostSeconds" are known.
std::string note (const Note& note);
std::string notes (const std::vector<Note>& notes);

// Objects of another type are ignored; anything else, and reports and view
// requests that are not whole, are refused with the error that says why.
struct Ignored
{
};
using Request = std::variant<Ignored, TierRequest, ViewRequest, AudioRequest, PingRequest, ListenerReport, NoteRequest, Error>;

// Reads one text from a listener. Never throws; anything over
// maxListenerTextBytes is refused unread.
Request readRequest (std::string_view text);

//==============================================================================
// The room view: what the relay tells pages that show it.

// The producer's upload as this relay sees it arrive, over the last minute.
struct UploadFigures
{
    bool live = false;
    int sampleRate = 0;
    std::uint64_t packets = 0;
    std::uint64_t lost = 0;
    std::uint64_t late = 0;
    double jitterMs = 0; // the peak of the interarrival jitter (RFC 3550)
};

struct ListenerRow
{
    std::string_view name;
    ListenerState state = ListenerState::idle;
    Tier tier = Tier::original;
    std::optional<std::uint32_t> delayMs;
    std::uint32_t glitches = 0;
    std::uint32_t lost = 0;
    Engine engine = Engine::other;
};

// The listeners a summary does not list one by one.
struct OtherListeners
{
    std::size_t count = 0;
    std::array<std::size_t, listenerStateCount> perState {};
    std::uint64_t glitches = 0;
    std::uint64_t lost = 0;
};

struct RoomSummary
{
    UploadFigures stream;
    std::size_t connected = 0; // pages in the room, listening or not
    std::size_t listening = 0; // of them, playing or buffering
    std::array<std::size_t, tierCount> perTier {};
    std::vector<ListenerRow> rows; // worst-off first
    OtherListeners others;
};

// {"type":"room","stream":{...},"connected":...,"listening":...,"tiers":{...},"listeners":[...],"others":{...}}
std::string roomSummary (const RoomSummary& summary);
} // namespace orra::relay::listenerProtocol
