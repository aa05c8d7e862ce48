// SPDX-License-Identifier: AGPL-3.0-or-later
#include "listeners/ListenerProtocol.h"

#include <OpusFrame.h>
#include <StreamPacket.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace orra::relay::listenerProtocol
{
// Builds the JSON texts a listener receives and turns the texts a listener sends into a typed
// Request. Small fixed shapes such as the hello are joined by hand; those carrying optional fields
// or a listener's own words go through ordered_json, which escapes them and keeps the key order.
// Incoming text passes readRequest, which checks size and shape, then hands reports and notes to
// readers built on the small checks between. A refusal is an Error value inside the same Request,
// and error() gives its text. Nothing is remembered between calls except the constant shared
// texts, so limits on frequency belong to the caller.
std::string hello (const StreamState& stream)
{
    // The original's bitrate is its samples' (the packets' headers add 2%).
    const auto originalBitrate = static_cast<long long> (stream.sampleRate) * protocol::channelsPerPacket * 32;
    // The original's figure follows the stream: at 48000 Hz with 2 channels it is 48000 * 2 * 32 =
    // 3072000 bits a second, and 0 while the rate is still 0. The Opus tiers report their own
    // fixed bitrate whatever the stream's rate.
    std::string tiers;
    for (const auto tier : allTiers)
    {
        const bool opus = tier != Tier::original;
        tiers += std::string (tiers.empty() ? "" : ",") + "{\"name\":\"" + relay::toString (tier) + "\",\"codec\":\""
                 + (opus ? "opus" : "pcm-f32") + "\",\"bitrate\":"
                 + std::to_string (opus ? static_cast<long long> (tierBitrate (tier)) : originalBitrate)
                 + ",\"available\":" + (stream.tierAvailable[indexOf (tier)] ? "true" : "false") + "}";
    }

    return "{\"type\":\"hello\",\"room\":\"" + std::string (stream.room) + "\",\"sampleRate\":"
           + std::to_string (stream.sampleRate) + ",\"channels\":" + std::to_string (protocol::channelsPerPacket)
           + ",\"framesPerPacket\":" + std::to_string (protocol::framesPerPacket)
           + ",\"live\":" + (stream.live ? "true" : "false") + ",\"tiers\":[" + tiers
           + "],\"roomView\":" + (stream.roomView ? "true" : "false") + ",\"notes\":" + (stream.notes ? "true" : "false")
           + "}";
}

// The original goes out with its name alone, since the hello already gave its rate and packet
// size. An Opus tier adds what a decoder has to be set up with, and its sampleRate is the Opus
// one, which may differ from the hello's.
std::string tier (Tier tier, std::string_view reason)
{
    std::string json = std::string ("{\"type\":\"tier\",\"tier\":\"") + relay::toString (tier) + "\"";
    if (tier != Tier::original)
        json += ",\"codec\":\"opus\",\"bitrate\":" + std::to_string (tierBitrate (tier)) + ",\"sampleRate\":"
                + std::to_string (protocol::opusSampleRate) + ",\"frameSamples\":"
                + std::to_string (protocol::opusFrameSamples) + ",\"preSkip\":" + std::to_string (protocol::opusPreSkip);
    // The reason is put between the quotes as it is, without escaping, so it has to be a plain
    // word such as encoder_failed.
    if (! reason.empty())
        json += ",\"reason\":\"" + std::string (reason) + "\"";
    return json + "}";
}

// The first call builds the whole set of texts, whichever error it asks for; later calls return a
// reference to a text that lives as long as the program, so one refusal costs no formatting.
const SharedText& error (Error error)
{
    static const SharedText unknownTier = shareText (
        R"({"type":"error","reason":"unknown_tier","message":"unknown tier: the tiers are original, high and low; staying on the current one"})");
    static const SharedText tooManyTierChanges = shareText (
        R"({"type":"error","reason":"too_many_tier_changes","message":"tier changes come too fast: staying on the current one"})");
    static const SharedText reportMalformed = shareText (
        R"({"type":"error","reason":"report_malformed","message":"room view: a report or view request the relay cannot read, ignored"})");
    // The 4096 here, and the 32 and 500 in the texts below, are written out by hand: they have to
    // change together with maxListenerTextBytes, maxNameCharacters and maxNoteCharacters.
    static const SharedText reportTooLarge = shareText (
        R"({"type":"error","reason":"report_too_large","message":"a message over 4096 bytes, ignored"})");
    static const SharedText reportBadName = shareText (
        R"({"type":"error","reason":"report_bad_name","message":"room view: names are up to 32 characters of plain text; report ignored"})");
    static const SharedText reportTooFrequent = shareText (
        R"({"type":"error","reason":"report_too_frequent","message":"room view: reports come too fast, ignored"})");
    static const SharedText noteMalformed = shareText (
        R"({"type":"error","reason":"note_malformed","message":"note: the relay cannot read it; not kept"})");
    static const SharedText noteBadText = shareText (
        R"({"type":"error","reason":"note_bad_text","message":"note: 1 to 500 characters of plain text; not kept"})");
    static const SharedText noteBadName = shareText (
        R"({"type":"error","reason":"note_bad_name","message":"note: names are up to 32 characters of plain text; not kept"})");
    static const SharedText noteTooFrequent = shareText (
        R"({"type":"error","reason":"note_too_frequent","message":"note: one every 2 seconds; not kept, send it again"})");
    static const SharedText notesFull = shareText (
        R"({"type":"error","reason":"notes_full","message":"note: this room holds all the notes it can; not kept"})");
    static const SharedText notesOff = shareText (
        R"({"type":"error","reason":"notes_off","message":"note: this relay takes no notes"})");

    // There is no default case, so that a compiler can warn when a new Error has no text here. The
    // return after the switch serves just a value outside the enum.
    switch (error)
    {
        case Error::unknownTier:        return unknownTier;
        case Error::tooManyTierChanges: return tooManyTierChanges;
        case Error::reportMalformed:    return reportMalformed;
        case Error::reportTooLarge:     return reportTooLarge;
        case Error::reportBadName:      return reportBadName;
        case Error::reportTooFrequent:  return reportTooFrequent;
        case Error::noteMalformed:      return noteMalformed;
        case Error::noteBadText:        return noteBadText;
        case Error::noteBadName:        return noteBadName;
        case Error::noteTooFrequent:    return noteTooFrequent;
        case Error::notesFull:          return notesFull;
        case Error::notesOff:           return notesOff;
    }
    return unknownTier;
}

std::string timeline (const protocol::HostTimeline& t)
{
    using Json = nlohmann::ordered_json;
    // These keys are present in every timeline message. What the host did not give is left out
    // below rather than sent as null, so a page tests whether a key is there.
    Json json { { "type", "timeline" }, { "frame", t.streamFrame }, { "playing", t.playing },
                { "recording", t.recording }, { "looping", t.looping } };
    if (t.timeInSamples) json["samples"] = *t.timeInSamples;
    if (t.timeInSeconds) json["seconds"] = *t.timeInSeconds;
    if (t.ppqPosition) json["ppq"] = *t.ppqPosition;
    if (t.bpm) json["bpm"] = *t.bpm;
    if (t.signature) json["signature"] = Json::array ({ t.signature->numerator, t.signature->denominator });
    if (t.barStartPpq) json["barStartPpq"] = *t.barStartPpq;
    if (t.loop) json["loop"] = Json::array ({ t.loop->startPpq, t.loop->endPpq });
    if (t.frameRate) json["frameRate"] = *t.frameRate;
    if (t.editOriginSeconds) json["editOrigin"] = *t.editOriginSeconds;
    return json.dump(); // every float is finite: the parser refused the rest
}

const SharedText& pong()
{
    static const SharedText text = shareText (R"({"type":"pong"})");
    return text;
}

//==============================================================================
namespace
{
// The position in the table is the enum's value: named() casts an index to the enum and toString()
// indexes with it, so the order must follow ListenerState. The same words are also the keys of the
// per-state counts in roomSummary.
constexpr std::array<const char*, listenerStateCount> stateNames { "playing", "buffering", "stopped", "idle", "reconnecting" };
// In the order of Engine's enumerators, for the same reason.
constexpr std::array<const char*, 4> engineNames { "blink", "gecko", "webkit", "other" };

// Finds a JSON string among the first usable names and casts its index to the enum: "buffering" is
// at index 1, which is ListenerState::buffering. The match is exact, case included. usable must
// not exceed the table's size; a smaller value keeps the last names out of a listener's reach.
template <typename Enum, std::size_t count>
std::optional<Enum> named (const nlohmann::json& value, const std::array<const char*, count>& names, std::size_t usable)
{
    if (! value.is_string())
        return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < usable; ++i)
        if (text == names[i])
            return static_cast<Enum> (i);
    return std::nullopt;
}

std::optional<std::uint32_t> count (const nlohmann::json& value, std::uint32_t most)
{
    if (! value.is_number_unsigned() || value.get<std::uint64_t>() > most)
        return std::nullopt;
    return static_cast<std::uint32_t> (value.get<std::uint64_t>());
}

bool isPageId (const nlohmann::json& value)
{
    if (! value.is_string())
        return false;
    const auto& id = value.get_ref<const std::string&>();
    // Sixteen lowercase hex digits exactly; capitals are refused, so one id has one spelling.
    return id.size() == 16 && std::all_of (id.begin(), id.end(), [] (char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Characters that show nothing and only serve to make two names look alike
// or a name look empty: zero-width spaces and joiners of words, the byte
// order mark, Hangul fillers, tags, invisible operators and the like.
bool isInvisibleFiller (char32_t c)
{
    // U+200C and U+200D are absent on purpose: they are allowed inside a name and listed in
    // showsNothingAlone instead. This list is tested first, so a code point put in both would be
    // refused.
    return c == 0x00AD || c == 0x034F || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 || (c >= 0x180B && c <= 0x180F)
           || c == 0x200B || (c >= 0x2060 && c <= 0x2064) || (c >= 0x206A && c <= 0x206F) || c == 0x3164 || c == 0xFEFF
           || c == 0xFFA0 || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE007F);
}

// Characters a name may hold but that show nothing on their own: spaces,
// the joiners emoji and some scripts need, variation selectors, and the
// combining marks that pile up on a letter.
bool showsNothingAlone (char32_t c)
{
    return c == 0x20 || c == 0xA0 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0x200C
           || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x0300 && c <= 0x036F)
           || (c >= 0x0483 && c <= 0x0489) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF)
           || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// Plain text a page can show as it is: no control characters, no line
// breaks, nothing that turns the direction of the text around it, no
// invisible fillers, something that shows if it is not empty, and at most
// maxNameCharacters code points. The parser has checked the UTF-8.
bool isPlainText (std::string_view name, std::size_t maxCharacters, bool lineBreaks)
{
    std::size_t characters = 0;
    bool showsSomething = false;
    for (std::size_t at = 0; at < name.size();)
    {
        const auto lead = static_cast<unsigned char> (name[at]);
        // The first byte tells how many bytes the character takes, and the mask keeps its payload
        // bits; each following byte adds six. For C3 A9 the length is 2, C3 & 1F is 3, and 3 << 6
        // | 29 gives U+00E9. Only valid UTF-8 decodes correctly this way.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t codePoint = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t i = 1; i < length && at + i < name.size(); ++i)
            codePoint = (codePoint << 6) | (static_cast<unsigned char> (name[at + i]) & 0x3F);
        at += length;

        // With lineBreaks set, the line feed alone is let through. Tab and carriage return stay
        // refused, so a text with CR LF line ends fails as a whole.
        const bool control = (codePoint < 0x20 && ! (lineBreaks && codePoint == '\n')) || (codePoint >= 0x7F && codePoint <= 0x9F);
        // The Unicode line and paragraph separators are refused even where lineBreaks is set.
        const bool lineBreak = codePoint == 0x2028 || codePoint == 0x2029;
        const bool direction = (codePoint >= 0x202A && codePoint <= 0x202E) || (codePoint >= 0x2066 && codePoint <= 0x2069)
                               || codePoint == 0x200E || codePoint == 0x200F || codePoint == 0x061C;
        // The count is raised last and inside the condition, so it covers the character being
        // tested: with a limit of 32 the 33rd fails. Code points are counted, not bytes or visible
        // signs: 32 emoji of four bytes each fit, but an emoji followed by a variation selector
        // counts as two.
        if (control || lineBreak || direction || isInvisibleFiller (codePoint) || ++characters > maxCharacters)
            return false;
        showsSomething = showsSomething || ! showsNothingAlone (codePoint);
    }
    // A name of three spaces is refused, yet an empty one passes, because an empty name means none
    // was given. A caller that needs text has to check for empty itself, as readNote does.
    return showsSomething || name.empty();
}

bool isPlainName (std::string_view name)
{
    return isPlainText (name, maxNameCharacters, false);
}

// Checks the shape first, then the text, then the name, and answers with the first error met. A
// missing key reads as null and fails its type check, except the name, which defaults to empty; a
// name sent as null is still malformed.
Request readNote (const nlohmann::json& message)
{
    const auto frame = message.value ("frame", nlohmann::json());
    const auto text = message.value ("text", nlohmann::json());
    const auto name = message.value ("name", nlohmann::json (""));
    // A frame above the int64 range turns negative in the conversion and is refused by the same
    // test as a negative one.
    if (! frame.is_number_integer() || frame.get<std::int64_t>() < 0 || ! text.is_string() || ! name.is_string())
        return Error::noteMalformed;
    const auto& body = text.get_ref<const std::string&>();
    if (body.empty() || ! isPlainText (body, maxNoteCharacters, true))
        return Error::noteBadText;
    if (! isPlainName (name.get_ref<const std::string&>()))
        return Error::noteBadName;
    return NoteRequest { frame.get<std::int64_t>(), body, name.get<std::string>() };
}

Request readReport (const nlohmann::json& message)
{
    ListenerReport report;
    // The limit passed is 4, the index of reconnecting, so a page that claims that state gets
    // reportMalformed. This holds only while reconnecting stays the last enumerator.
    const auto state = named<ListenerState> (message.value ("state", nlohmann::json()), stateNames,
                                             static_cast<std::size_t> (ListenerState::reconnecting)); // the relay's word, not a page's
    const auto engine = named<Engine> (message.value ("engine", nlohmann::json()), engineNames, engineNames.size());
    const auto glitches = count (message.value ("glitches", nlohmann::json()), maxCountPerMinute);
    const auto lost = count (message.value ("lost", nlohmann::json()), maxCountPerMinute);
    const auto delay = message.value ("delayMs", nlohmann::json());
    // count() gives nullopt both for null and for a bad figure, so the test below looks at delay
    // itself: null or missing means the delay is unknown and is accepted, while 60001 or "20"
    // makes the report malformed.
    const auto delayMs = count (delay, maxDelayMs);
    if (! isPageId (message.value ("id", nlohmann::json())) || ! state || ! engine || ! glitches || ! lost
        || (! delay.is_null() && ! delayMs))
        return Error::reportMalformed;

    // Names are looked at after the figures, so reportBadName means the rest of the report was in
    // order.
    const auto name = message.value ("name", nlohmann::json (""));
    if (! name.is_string())
        return Error::reportMalformed;
    if (! isPlainName (name.get_ref<const std::string&>()))
        return Error::reportBadName;

    // Indexing a const object requires the key to exist; isPageId has shown above that it does.
    report.id = message["id"].get<std::string>();
    report.state = *state;
    report.engine = *engine;
    report.glitches = *glitches;
    report.lost = *lost;
    report.delayMs = delayMs;
    report.name = name.get<std::string>();
    return report;
}
} // namespace

const char* toString (ListenerState state)
{
    return stateNames[static_cast<std::size_t> (state)];
}

const char* toString (Engine engine)
{
    return engineNames[static_cast<std::size_t> (engine)];
}

Request readRequest (std::string_view text)
{
    // Measured in bytes and before parsing, so an oversized text costs no parse. Exactly 4096
    // bytes is still read.
    if (text.size() > maxListenerTextBytes)
        return Error::reportTooLarge;

    // Only JSON objects are requests; a type this relay does not know is left
    // for a newer one.
    const auto message = nlohmann::json::parse (text.begin(), text.end(), nullptr, false);
    // With exceptions off, broken JSON comes back as a discarded value, which is no object either.
    // This test has to come before the value() calls, which throw on anything but an object.
    if (! message.is_object())
        return Error::reportMalformed;
    // An object without a type gives null here, matches none of the names and ends as Ignored, not
    // as an error.
    const auto type = message.value ("type", nlohmann::json());
    if (type == "tier")
    {
        const auto name = message.value ("tier", nlohmann::json());
        // A missing or unknown tier is not an Error at this point: it goes on as a TierRequest
        // holding nullopt, and the caller decides on the answer.
        return TierRequest { name.is_string() ? tierFromName (name.get<std::string>()) : std::nullopt };
    }
    if (type == "view")
    {
        const auto open = message.value ("open", nlohmann::json());
        // A real JSON boolean is required: 1 or "true" is refused, and so is a missing key. The
        // audio request below follows the same rule.
        if (! open.is_boolean())
            return Error::reportMalformed;
        return ViewRequest { open.get<bool>() };
    }
    if (type == "audio")
    {
        const auto on = message.value ("on", nlohmann::json());
        if (! on.is_boolean())
            return Error::reportMalformed;
        return AudioRequest { on.get<bool>() };
    }
    if (type == "ping")
        return PingRequest {};
    if (type == "report")
        return readReport (message);
    if (type == "note")
        return readNote (message);
    return Ignored {};
}

namespace
{
// Shared by note() and notes(), so that a note looks the same when it arrives live and in the list
// sent on joining. Unknown parts of the stamp are left out.
nlohmann::ordered_json noteJson (const Note& note)
{
    using Json = nlohmann::ordered_json;
    Json json { { "id", note.id }, { "frame", note.frame }, { "streamSeconds", note.streamSeconds },
                { "name", note.name }, { "text", note.text } };
    const auto& stamp = note.stamp;
    if (stamp.ppq) json["ppq"] = *stamp.ppq;
    if (stamp.bar) json["bar"] = *stamp.bar;
    if (stamp.beat) json["beat"] = *stamp.beat;
    if (stamp.bpm) json["bpm"] = *stamp.bpm;
    if (stamp.signature) json["signature"] = Json::array ({ stamp.signature->numerator, stamp.signature->denominator });
    if (stamp.hostSeconds) json["hostSeconds"] = *stamp.hostSeconds;
    return json;
}
} // namespace

std::string note (const Note& note)
{
    return nlohmann::ordered_json { { "type", "note" }, { "note", noteJson (note) } }.dump();
}

std::string notes (const std::vector<Note>& notes)
{
    // Starting from an explicit array makes a room without notes send [] instead of null.
    auto list = nlohmann::ordered_json::array();
    for (const auto& note : notes)
        list.push_back (noteJson (note));
    return nlohmann::ordered_json { { "type", "notes" }, { "notes", std::move (list) } }.dump();
}

std::string roomSummary (const RoomSummary& summary)
{
    using Json = nlohmann::ordered_json;
    const auto& stream = summary.stream;
    Json json;
    json["type"] = "room";
    // Jitter is rounded to a tenth of a millisecond: 3.276 becomes 32.76, then 33, then 3.3.
    json["stream"] = Json { { "live", stream.live },
                            { "sampleRate", stream.sampleRate },
                            { "channels", protocol::channelsPerPacket },
                            { "packets", stream.packets },
                            { "lost", stream.lost },
                            { "late", stream.late },
                            { "jitterMs", std::round (stream.jitterMs * 10.0) / 10.0 } };
    json["connected"] = summary.connected;
    json["listening"] = summary.listening;
    // ordered_json keeps its members in a vector, so adding a key to json can move the ones
    // already there. The references tiers, rows and others are therefore each finished with before
    // the next key is added; using one later could read freed memory.
    auto& tiers = json["tiers"] = Json::object();
    for (const auto tier : allTiers)
        tiers[relay::toString (tier)] = summary.perTier[indexOf (tier)];

    // Rows keep the order the summary gives them. An unknown delay is sent as null here, so that
    // each row has the same keys.
    auto& rows = json["listeners"] = Json::array();
    for (const auto& row : summary.rows)
        rows.push_back (Json { { "name", row.name },
                               { "state", toString (row.state) },
                               { "tier", relay::toString (row.tier) },
                               { "delayMs", row.delayMs ? Json (*row.delayMs) : Json (nullptr) },
                               { "glitches", row.glitches },
                               { "lost", row.lost },
                               { "engine", toString (row.engine) } });

    // The state counts sit beside count, glitches and lost in one object, so no state may be given
    // one of those names.
    auto& others = json["others"] = Json { { "count", summary.others.count } };
    for (std::size_t state = 0; state < listenerStateCount; ++state)
        others[stateNames[state]] = summary.others.perState[state];
    others["glitches"] = summary.others.glitches;
    others["lost"] = summary.others.lost;
    // Names are kept as the listener typed them; the parser checked their UTF-8.
    return json.dump();
}
} // namespace orra::relay::listenerProtocol
