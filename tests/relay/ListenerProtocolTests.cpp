// SPDX-License-Identifier: AGPL-3.0-or-later
// The listener protocol's text messages against the rows of
// tests/data/listener-messages.json, which the page's tests read too.
#include "listeners/ListenerProtocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace orra::relay;
namespace messages = orra::relay::listenerProtocol;

namespace
{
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
        const auto room = row["room"].get<std::string>();
        messages::StreamState stream { .room = room, .sampleRate = row["sampleRate"].get<int>(), .live = row["live"].get<bool>() };
        for (const auto& name : row["unavailable"])
            stream.tierAvailable[indexOf (*tierFromName (name.get<std::string>()))] = false;
        EXPECT_EQ (messages::hello (stream), row["text"].get<std::string>());
    }

    ASSERT_FALSE (fixture()["tier"].empty());
    for (const auto& row : fixture()["tier"])
    {
        SCOPED_TRACE (row["name"].get<std::string>());
        EXPECT_EQ (messages::tier (*tierFromName (row["tier"].get<std::string>()), row["reason"].get<std::string>()),
                   row["text"].get<std::string>());
    }

    const std::pair<const char*, messages::Error> errors[] = { { "unknown_tier", messages::Error::unknownTier },
                                                               { "too_many_tier_changes", messages::Error::tooManyTierChanges } };
    ASSERT_EQ (fixture()["error"].size(), std::size (errors));
    for (const auto& row : fixture()["error"])
    {
        SCOPED_TRACE (row["name"].get<std::string>());
        const auto error = std::find_if (std::begin (errors), std::end (errors),
                                         [&row] (const auto& e) { return row["error"] == e.first; });
        ASSERT_NE (error, std::end (errors));
        EXPECT_EQ (*messages::error (error->second), row["text"].get<std::string>());
    }
}
