#include "RelayTestHelpers.h"
#include "helpers/Eventually.h"

#include <gtest/gtest.h>

#include <random>

using namespace orra::relay;
using namespace orra::relay::test;

namespace
{
std::string metrics (const RunningRelay& relay)
{
    return httpGet (relay.httpPort(), "/metrics").body();
}

// The listener's next packets are sent[from], sent[from + 1], ... up to sent[to - 1], byte for byte.
void expectPacketsInOrder (TestListener& listener, const std::vector<std::vector<std::uint8_t>>& sent,
                           std::size_t from = 0, std::size_t to = SIZE_MAX)
{
    for (auto i = from; i < std::min (to, sent.size()); ++i)
    {
        const auto packet = listener.nextPacket();
        ASSERT_TRUE (packet) << "packet " << i << " of " << sent.size() << " never arrived";
        ASSERT_EQ (*packet, sent[i]) << "packet " << i;
    }
}
} // namespace

TEST (RelayHttp, ServesThePageOnlyForValidRoomCodes)
{
    RunningRelay relay;

    struct RouteCase
    {
        std::string target;
        unsigned status;
    };

    const RouteCase cases[] = {
        { "/quelto/default", 200 },
        { "/quelto/studio-b_2/", 200 },
        { "/quelto/room?from=link", 200 },
        { "/static/player.js", 200 },
        { "/static/worklet.js", 200 },
        { "/healthz", 200 },
        { "/quelto/", 404 },
        { "/quelto/Upper", 404 },
        { "/quelto/a.b", 404 },
        { "/quelto/..%2F..%2Fetc%2Fpasswd", 404 },
        { "/quelto/../../etc/passwd", 404 },
        { "/static/../CMakeLists.txt", 404 },
        { "/static/", 404 },
        { "/static/secret.txt", 404 },
        { "/etc/passwd", 404 },
        { "/", 404 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (httpGet (relay.httpPort(), c.target).result_int(), c.status) << c.target;

    const auto page = httpGet (relay.httpPort(), "/quelto/default");
    EXPECT_NE (page.body().find ("<title>Orra Quelto</title>"), std::string::npos);
    EXPECT_EQ (page[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ (page["Cross-Origin-Embedder-Policy"], "require-corp");

    EXPECT_EQ (httpGet (relay.httpPort(), "/healthz", http::verb::post).result_int(), 405u);
    EXPECT_EQ (httpGet (relay.httpPort(), "/quelto/x", http::verb::head).body(), "");
}

TEST (RelayIngest, FansOutEveryPacketInOrderAndKeepsRoomsApart)
{
    RunningRelay relay;
    TestListener alphaOne (relay.httpPort(), "alpha");
    TestListener alphaTwo (relay.httpPort(), "alpha");
    TestListener beta (relay.httpPort(), "beta");

    for (auto* listener : { &alphaOne, &alphaTwo, &beta })
    {
        const auto hello = listener->next();
        ASSERT_TRUE (hello && hello->text);
        EXPECT_NE (hello->asText().find ("\"type\":\"hello\""), std::string::npos);
        EXPECT_NE (hello->asText().find ("\"live\":false"), std::string::npos);
    }

    PacketSender alphaSender (relay.udpPort());
    PacketSender betaSender (relay.udpPort());
    std::vector<std::vector<std::uint8_t>> sentAlpha, sentBeta;

    for (int sequence = 0; sequence < 400; ++sequence)
    {
        sentAlpha.push_back (alphaSender.send ("alpha", sequence));
        if (sequence % 4 == 0)
            sentBeta.push_back (betaSender.send ("beta", sequence / 4, 44100));
        if (sequence % 50 == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    for (auto* listener : { &alphaOne, &alphaTwo })
    {
        // When the stream goes live the listener gets a hello with its rate.
        const auto live = listener->next();
        ASSERT_TRUE (live && live->text);
        EXPECT_NE (live->asText().find ("\"sampleRate\":48000"), std::string::npos);
        ASSERT_NO_FATAL_FAILURE (expectPacketsInOrder (*listener, sentAlpha));
    }

    for (std::size_t i = 0; i < sentBeta.size(); ++i)
    {
        const auto packet = beta.nextPacket();
        ASSERT_TRUE (packet);
        const auto parsed = orra::protocol::parsePacket (*packet);
        ASSERT_EQ (parsed.packet.roomCode, "beta");
        ASSERT_EQ (*packet, sentBeta[i]);
    }

    const auto text = metrics (relay);
    EXPECT_EQ (metricValue (text, "orra_relay_packets_forwarded_total"), 500u);
    EXPECT_EQ (metricValue (text, "orra_relay_listeners"), 3u);
    EXPECT_EQ (metricValue (text, "orra_relay_rooms"), 2u);
}

TEST (RelayIngest, RefusesASecondSenderForAnOwnedRoomAndCountsGaps)
{
    RunningRelay relay;
    TestListener listener (relay.httpPort(), "owned");
    ASSERT_TRUE (listener.next()); // hello

    PacketSender owner (relay.udpPort());
    PacketSender intruder (relay.udpPort());

    const auto first = owner.send ("owned", 0);
    intruder.send ("owned", 1);
    intruder.send ("owned", 0);
    const auto second = owner.send ("owned", 1);
    const auto afterGap = owner.send ("owned", 5);
    const auto restart = owner.send ("owned", 0);
    owner.send ("owned", 0); // a duplicate of a restart counts as a new restart
    owner.send ("owned", 3); // after the restart 1 is expected: a gap of 2

    for (const auto& expected : { first, second, afterGap, restart })
    {
        const auto packet = listener.nextPacket();
        ASSERT_TRUE (packet);
        EXPECT_EQ (*packet, expected);
    }

    ASSERT_TRUE (orra::test::eventually ([&] { return metricValue (metrics (relay), "orra_relay_packets_dropped_total{reason=\"not_owner\"}") == 2; }));
    EXPECT_EQ (metricValue (metrics (relay), "orra_relay_sequence_gaps_total"), 3u + 2u);
    EXPECT_EQ (metricValue (metrics (relay), "orra_relay_room_sequence_gaps_total{room=\"owned\"}"), 3u + 2u);
    EXPECT_EQ (metricValue (metrics (relay), "orra_relay_room_packets_total{room=\"owned\"}"), 6u);
}

TEST (RelayIngest, ALateOrReorderedPacketIsDroppedAndCounted)
{
    RunningRelay relay;
    TestListener listener (relay.httpPort(), "late");
    ASSERT_TRUE (listener.next());

    PacketSender sender (relay.udpPort());
    sender.send ("late", 10);
    sender.send ("late", 11);
    sender.send ("late", 7);
    const auto next = sender.send ("late", 12);

    listener.nextPacket();
    listener.nextPacket();
    EXPECT_EQ (listener.nextPacket(), next);
    EXPECT_EQ (metricValue (metrics (relay), "orra_relay_packets_reordered_total"), 1u);
    EXPECT_EQ (metricValue (metrics (relay), "orra_relay_room_packets_reordered_total{room=\"late\"}"), 1u);
}

TEST (RelayIngest, GarbageFloodLeavesALegitimateRoomIntact)
{
    RunningRelay relay;
    TestListener listener (relay.httpPort(), "clean");
    ASSERT_TRUE (listener.next());

    PacketSender legitimate (relay.udpPort());
    PacketSender attacker (relay.udpPort());
    std::mt19937 random (99);
    std::vector<std::vector<std::uint8_t>> sent;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    for (int round = 0; round < 300 && std::chrono::steady_clock::now() < deadline; ++round)
    {
        for (int g = 0; g < 30; ++g)
        {
            auto junk = PacketSender::makePacket ("clean", 0); // a valid packet, then damaged
            switch (g % 5)
            {
                case 0: junk.resize (random() % junk.size()); break;
                case 1: junk[random() % 18] ^= 0x5a; break;
                case 2: junk[18] = 'X'; break;
                case 3: junk.assign (random() % 3000, static_cast<std::uint8_t> (random())); break;
                default: junk.insert (junk.end(), 9000, 0); break;
            }
            attacker.sendRaw (junk);
        }
        sent.push_back (legitimate.send ("clean", round + 1));
        if (round % 20 == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    ASSERT_NO_FATAL_FAILURE (expectPacketsInOrder (listener, sent));

    const auto text = metrics (relay);
    EXPECT_GT (metricValue (text, "orra_relay_packets_dropped_total{reason=\"too_large\"}"), 0u);
    EXPECT_GT (metricValue (text, "orra_relay_packets_dropped_total{reason=\"too_short\"}"), 0u);
}

TEST (RelayBackPressure, AStalledListenerLosesItsOwnPacketsAndIsDisconnected)
{
    auto config = RunningRelay::loopbackConfig();
    config.listenerQueuePackets = 16;
    config.listenerMaxDrops = 300;
    RunningRelay relay (config);

    TestListener healthy (relay.httpPort(), "busy");
    TestListener stalled (relay.httpPort(), "busy", 4096);
    ASSERT_TRUE (healthy.next());

    PacketSender sender (relay.udpPort());
    std::vector<std::vector<std::uint8_t>> sent;
    std::size_t received = 0;

    // The healthy listener keeps reading; the stalled one never does.
    for (int sequence = 0; sequence < 3000; ++sequence)
    {
        sent.push_back (sender.send ("busy", sequence));
        if (sent.size() - received > 8)
        {
            ASSERT_NO_FATAL_FAILURE (expectPacketsInOrder (healthy, sent, received, received + 1));
            ++received;
        }
    }

    ASSERT_NO_FATAL_FAILURE (expectPacketsInOrder (healthy, sent, received));

    ASSERT_TRUE (orra::test::eventually ([&] { return metricValue (metrics (relay), "orra_relay_listeners_disconnected_slow_total") == 1; }));
    const auto text = metrics (relay);
    EXPECT_GE (metricValue (text, "orra_relay_listener_queue_drops_total"), 300u);
    EXPECT_EQ (metricValue (text, "orra_relay_listeners"), 1u);
}

TEST (RelayLimits, RefusesListenersBeyondTheLimits)
{
    auto config = RunningRelay::loopbackConfig();
    config.maxListenersPerRoom = 2;
    config.maxListenersPerAddress = 3;
    RunningRelay relay (config);

    TestListener first (relay.httpPort(), "small");
    TestListener second (relay.httpPort(), "small");
    EXPECT_THROW (TestListener (relay.httpPort(), "small"), boost::system::system_error);

    TestListener third (relay.httpPort(), "other");
    EXPECT_THROW (TestListener (relay.httpPort(), "more"), boost::system::system_error);

    const auto text = metrics (relay);
    EXPECT_EQ (metricValue (text, "orra_relay_listeners_refused_total{reason=\"room_full\"}"), 1u);
    EXPECT_EQ (metricValue (text, "orra_relay_listeners_refused_total{reason=\"address_limit\"}"), 1u);
}

TEST (RelayStartup, ExplainsAPortInUse)
{
    RunningRelay first;
    auto config = RunningRelay::loopbackConfig();
    config.udpPort = first.udpPort();

    try
    {
        RelayServer second (config, [] (const std::string&) {});
        FAIL() << "a second relay on the same UDP port started";
    }
    catch (const StartupError& e)
    {
        EXPECT_NE (std::string (e.what()).find ("in use"), std::string::npos) << e.what();
        EXPECT_NE (std::string (e.what()).find (std::to_string (first.udpPort())), std::string::npos) << e.what();
    }
}
