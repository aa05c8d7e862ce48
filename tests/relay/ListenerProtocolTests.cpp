// SPDX-License-Identifier: AGPL-3.0-or-later
// The listener protocol's text messages against the rows of
// tests/data/listener-messages.json, which the page's tests read too.
#include "helpers/PacketFixture.h"
#include "listeners/ListenerProtocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <variant>

using namespace orra::relay;
namespace messages = orra::relay::listenerProtocol;

namespace
{
// Parsed once, on first use, and shared by the tests. The reference is const, and operator[] on
// const JSON does not add a missing key but requires it to exist, so the file must hold each key
// that is read without a contains() check.
const nlohmann::json& fixture()
{
    static const auto json = [] { return nlohmann::json::parse (std::ifstream (ORRA_LISTENER_MESSAGES_FIXTURE)); }();
    return json;
}
} // namespace

TEST (ListenerProtocol, BuildsEachMessageOfTheSharedFixtureByteForByte)
{
    ASSERT_FALSE (fixture()["hello"].empty());
    for (const auto& row : fixture()["hello"])
    {
        SCOPED_TRACE (row["name"].get<std::string>());
        // Held in a local variable that lives as long as stream, so the state may refer to the
        // text without copying it.
        const auto room = row["room"].get<std::string>();
        messages::StreamState stream { .room = room, .sampleRate = row["sampleRate"].get<int>(), .live = row["live"].get<bool>(),
                                       .roomView = row["roomView"].get<bool>(), .notes = row["notes"].get<bool>() };
        // A row names just the tiers that are missing; the others keep the default of StreamState.
        // The name is dereferenced unchecked, so it must be a known tier.
        for (const auto& name : row["unavailable"])
            stream.tierAvailable[indexOf (*tierFromName (name.get<std::string>()))] = false;
        // Compared as text and not as parsed JSON, so the order of the keys, the spacing and the
        // form of numbers count too.
        EXPECT_EQ (messages::hello (stream), row["text"].get<std::string>());
    }

    // A note as the room is told it, and the room's notes on joining.
    const auto noteOf = [] (const nlohmann::json& json) {
        messages::Note note { .id = json["id"], .frame = json["frame"], .streamSeconds = json["streamSeconds"],
                              .name = json["name"], .text = json["text"] };
        // The stamp's fields are optional. A key absent from the row leaves its field unset, which
        // is different from a field set to 0, and lets the rows cover notes with a partial stamp.
        if (json.contains ("ppq")) note.stamp.ppq = json["ppq"].get<double>();
        if (json.contains ("bar")) note.stamp.bar = json["bar"].get<int64_t>();
        if (json.contains ("beat")) note.stamp.beat = json["beat"].get<double>();
        if (json.contains ("bpm")) note.stamp.bpm = json["bpm"].get<double>();
        if (json.contains ("signature")) note.stamp.signature = orra::protocol::TimeSignature { json["signature"][0], json["signature"][1] };
        if (json.contains ("hostSeconds")) note.stamp.hostSeconds = json["hostSeconds"].get<double>();
        return note;
    };
    ASSERT_FALSE (fixture()["note"].empty());
    for (const auto& row : fixture()["note"])
    {
        SCOPED_TRACE (row["name"].get<std::string>());
        EXPECT_EQ (messages::note (noteOf (row["note"])), row["text"].get<std::string>());
    }
    for (const auto& row : fixture()["notes"])
    {
        SCOPED_TRACE (row["name"].get<std::string>());
        // Built in the order of the row, which is the order the expected text lists them in.
        std::vector<messages::Note> notes;
        for (const auto& note : row["notes"])
            notes.push_back (noteOf (note));
        EXPECT_EQ (messages::notes (notes), row["text"].get<std::string>());
    }

    ASSERT_FALSE (fixture()["tier"].empty());
    for (const auto& row : fixture()["tier"])
    {
        SCOPED_TRACE (row["name"].get<std::string>());
        EXPECT_EQ (messages::tier (*tierFromName (row["tier"].get<std::string>()), row["reason"].get<std::string>()),
                   row["text"].get<std::string>());
    }

    // Pairs the fixture's key for an error with the enum value, as the rows hold text only. A new
    // error needs an entry here as well as a row in the file.
    const std::pair<const char*, messages::Error> errors[] = { { "unknown_tier", messages::Error::unknownTier },
                                                               { "too_many_tier_changes", messages::Error::tooManyTierChanges },
                                                               { "report_malformed", messages::Error::reportMalformed },
                                                               { "report_too_large", messages::Error::reportTooLarge },
                                                               { "report_bad_name", messages::Error::reportBadName },
                                                               { "report_too_frequent", messages::Error::reportTooFrequent } };
    // Together with the lookup below, this notices a row without an entry and a table that has
    // grown without the file.
    ASSERT_EQ (fixture()["error"].size(), std::size (errors));
    for (const auto& row : fixture()["error"])
    {
        SCOPED_TRACE (row["name"].get<std::string>());
        const auto error = std::find_if (std::begin (errors), std::end (errors),
                                         [&row] (const auto& e) { return row["error"] == e.first; });
        // Ends the test before the end iterator would be dereferenced for a key that is not in the
        // table.
        ASSERT_NE (error, std::end (errors));
        EXPECT_EQ (*messages::error (error->second), row["text"].get<std::string>());
    }
    EXPECT_EQ (*messages::pong(), fixture()["pong"].get<std::string>());

    // Each timeline message is built from a timeline datagram of the wire fixture.
    ASSERT_FALSE (fixture()["timeline"].empty());
    for (const auto& row : fixture()["timeline"])
    {
        SCOPED_TRACE (row["name"].get<std::string>());
        const auto& datagrams = orra::test::PacketFixture::get().timelineExamples;
        // The row holds the name of the datagram and not its fields, so the message is checked
        // against the same example the protocol tests parse. A renamed example is caught by the
        // assertion that follows.
        const auto datagram = std::find_if (datagrams.begin(), datagrams.end(), [&] (const auto& e) { return e.name == row["datagram"]; });
        ASSERT_NE (datagram, datagrams.end());
        EXPECT_EQ (messages::timeline (datagram->timeline), row["text"].get<std::string>());
    }

    // A summary's fields are read back from its own text: what is compared is
    // the order, the escaping of names and the numbers' form.
    ASSERT_FALSE (fixture()["room"].empty());
    for (const auto& row : fixture()["room"])
    {
        SCOPED_TRACE (row["name"].get<std::string>());
        const auto text = row["text"].get<std::string>();
        // The expected text is also the source of the input: it is parsed, copied field by field
        // into a RoomSummary and written out again, and the result must equal the text it began
        // as.
        const auto json = nlohmann::json::parse (text);
        const auto& stream = json["stream"];
        messages::RoomSummary summary { .stream = { .live = stream["live"], .sampleRate = stream["sampleRate"], .packets = stream["packets"],
                                                    .lost = stream["lost"], .late = stream["late"], .jitterMs = stream["jitterMs"] },
                                        .connected = json["connected"], .listening = json["listening"] };
        // The tiers are an object keyed by name in the text but an array in the summary, so
        // indexOf decides the place of each count.
        for (const auto tier : allTiers)
            summary.perTier[indexOf (tier)] = json["tiers"][toString (tier)];
        // Turns a state's name back into its value by comparing it with the name of each state in
        // turn. An unknown name throws, which GoogleTest reports as a failure of this test.
        const auto stateOf = [] (const nlohmann::json& name)
        {
            for (std::size_t state = 0; state < messages::listenerStateCount; ++state)
                if (name == messages::toString (static_cast<messages::ListenerState> (state)))
                    return static_cast<messages::ListenerState> (state);
            throw std::invalid_argument ("state");
        };
        std::vector<std::string> names;
        // Room for all the names is reserved first, so that push_back does not move the strings
        // already stored. A row that refers to names.back() without copying it would otherwise be
        // left with a dangling reference.
        names.reserve (json["listeners"].size());
        for (const auto& listener : json["listeners"])
        {
            names.push_back (listener["name"]);
            // Three engine names have a value of their own and the rest become other. As the text
            // is compared at the end, a name that other is not written as would show up there.
            const auto engine = listener["engine"].get<std::string>();
            // A null delay becomes an empty optional and not 0, so that the summary writes null
            // again; 0 would be written as a measured delay.
            summary.rows.push_back ({ .name = names.back(), .state = stateOf (listener["state"]),
                                      .tier = *tierFromName (listener["tier"].get<std::string>()),
                                      .delayMs = listener["delayMs"].is_null() ? std::nullopt : std::optional<std::uint32_t> (listener["delayMs"]),
                                      .glitches = listener["glitches"], .lost = listener["lost"],
                                      .engine = engine == "blink" ? messages::Engine::blink : engine == "gecko" ? messages::Engine::gecko
                                              : engine == "webkit" ? messages::Engine::webkit : messages::Engine::other });
        }
        // Listeners counted together without a row of their own: a number for each state plus the
        // sums of their glitches and losses. The text must have a key for each state, even where
        // the count is 0.
        const auto& others = json["others"];
        summary.others.count = others["count"];
        for (std::size_t state = 0; state < messages::listenerStateCount; ++state)
            summary.others.perState[state] = others[messages::toString (static_cast<messages::ListenerState> (state))];
        summary.others.glitches = others["glitches"];
        summary.others.lost = others["lost"];
        EXPECT_EQ (messages::roomSummary (summary), text);
    }
}

// What a page may send, hostile texts among it: each row's verdict is the
// report the relay keeps or the error it answers with.
TEST (ListenerProtocol, ReadsEveryRequestRowToItsVerdict)
{
    ASSERT_FALSE (fixture()["requests"].empty());
    for (const auto& row : fixture()["requests"])
    {
        SCOPED_TRACE (row["name"].get<std::string>());
        const auto verdict = row["verdict"].get<std::string>();
        // The result is a variant that holds one kind of request or an error. The row's verdict
        // says which kind to expect, and the branches below check that kind and then its fields.
        const auto request = messages::readRequest (row["text"].get<std::string>());
        if (verdict == "report")
        {
            // get_if gives null when the variant holds another kind, so the assertion turns a
            // wrong verdict into a failure before the pointer is used.
            const auto* report = std::get_if<messages::ListenerReport> (&request);
            ASSERT_NE (report, nullptr);
            const auto& expected = row["report"];
            EXPECT_EQ (report->id, expected["id"]);
            // toString gives a C string here, so the characters are compared; EXPECT_EQ on two
            // such pointers would compare addresses.
            EXPECT_STREQ (messages::toString (report->state), expected["state"].get<std::string>().c_str());
            EXPECT_STREQ (messages::toString (report->engine), expected["engine"].get<std::string>().c_str());
            // First whether there is a delay at all, then its value, so that a missing delay
            // cannot pass for a delay of 0.
            EXPECT_EQ (report->delayMs.has_value(), ! expected["delayMs"].is_null());
            if (report->delayMs)
                EXPECT_EQ (*report->delayMs, expected["delayMs"]);
            EXPECT_EQ (report->glitches, expected["glitches"]);
            EXPECT_EQ (report->lost, expected["lost"]);
            EXPECT_EQ (report->name, expected["name"]);
        }
        else if (verdict == "view")
        {
            // For a view, audio or note request the kind alone is not enough: what it asks for is
            // compared with the row as well.
            const auto* view = std::get_if<messages::ViewRequest> (&request);
            ASSERT_NE (view, nullptr);
            EXPECT_EQ (view->open, row["open"].get<bool>());
        }
        else if (verdict == "audio")
        {
            const auto* audio = std::get_if<messages::AudioRequest> (&request);
            ASSERT_NE (audio, nullptr);
            EXPECT_EQ (audio->on, row["on"].get<bool>());
        }
        else if (verdict == "note")
        {
            const auto* note = std::get_if<messages::NoteRequest> (&request);
            ASSERT_NE (note, nullptr);
            EXPECT_EQ (note->frame, row["note"]["frame"].get<int64_t>());
            EXPECT_EQ (note->text, row["note"]["text"]);
            EXPECT_EQ (note->name, row["note"]["name"]);
        }
        else if (verdict == "ping")
            EXPECT_TRUE (std::holds_alternative<messages::PingRequest> (request));
        else if (verdict == "tier")
            EXPECT_TRUE (std::holds_alternative<messages::TierRequest> (request));
        else if (verdict == "ignored")
            EXPECT_TRUE (std::holds_alternative<messages::Ignored> (request));
        else
        {
            // A verdict that is none of the names above is taken as the reason of an error. A
            // misspelt verdict lands here too and fails, as the request holds no error or its
            // message lacks that reason.
            const auto* error = std::get_if<messages::Error> (&request);
            ASSERT_NE (error, nullptr);
            // Searches for the reason with its key and quotes: for report_malformed the message
            // must contain "reason":"report_malformed". The closing quote keeps a longer reason
            // with the same beginning from matching.
            EXPECT_NE (messages::error (*error)->find ("\"reason\":\"" + verdict + "\""), std::string::npos);
        }
    }

    // Bytes that are not UTF-8 do not reach a name (JSON cannot carry them in the fixture).
    EXPECT_EQ (std::get<messages::Error> (messages::readRequest (
                   "{\"type\":\"report\",\"id\":\"0123456789abcdef\",\"state\":\"playing\",\"delayMs\":1,\"glitches\":0,"
                   "\"lost\":0,\"engine\":\"blink\",\"name\":\"\xff\xfe\"}")),
               messages::Error::reportMalformed);
}
