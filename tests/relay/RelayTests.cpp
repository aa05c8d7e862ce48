// SPDX-License-Identifier: AGPL-3.0-or-later
#include "RelayTestHelpers.h"
#include "core/SecretFile.h"
#include "helpers/Eventually.h"
#include "helpers/RawHttp.h"

#include <TimelineDatagram.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include <unistd.h>
#include <random>

using namespace orra::relay;
using namespace orra::relay::test;

namespace
{
std::string metrics (const RunningRelay& relay)
{
    return httpGet (relay.adminPort(), "/metrics").body();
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
        { "/quelto/" + std::string (maxRoomCodeLength, 'a'), 200 },
        { "/quelto/" + std::string (maxRoomCodeLength + 1, 'a'), 404 },
        { "/metrics", 404 },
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

    const auto source = httpGet (relay.httpPort(), "/source");
    EXPECT_EQ (source.result_int(), 200u);
    EXPECT_NE (source.body().find ("GNU Affero General Public License"), std::string::npos);

    EXPECT_EQ (httpGet (relay.httpPort(), "/healthz", http::verb::post).result_int(), 405u);
    EXPECT_EQ (httpGet (relay.httpPort(), "/quelto/x", http::verb::head).body(), "");
}

TEST (RelayIngest, FansOutEveryPacketInOrderAndKeepsRoomsApart)
{
    // The packets go out some 30 times faster than real time; a queue that
    // holds them all keeps a slow (sanitized) run from dropping any, which is
    // the back-pressure test's subject, not this one's.
    auto config = RunningRelay::loopbackConfig();
    config.listenerQueuePackets = 1024;
    RunningRelay relay (config);
    TestListener alphaOne (relay.httpPort(), "alpha");
    TestListener alphaTwo (relay.httpPort(), "alpha");
    TestListener beta (relay.httpPort(), "beta");

    for (auto* listener : { &alphaOne, &alphaTwo, &beta })
    {
        const auto hello = listener->joinMessages();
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

// Listeners spread over three loops while others come, move tiers and go on
// every loop: each steady one gets every packet, in order, byte for byte.
TEST (RelayLoops, ListenersOnEveryLoopGetEveryPacketWhileOthersComeAndGo)
{
    auto config = RunningRelay::loopbackConfig();
    config.threads = 3;
    config.listenerQueuePackets = 1024;
    config.joinBurst = 1000;
    RunningRelay relay (config);

    std::vector<std::unique_ptr<TestListener>> steady;
    for (int i = 0; i < 6; ++i)
    {
        steady.push_back (std::make_unique<TestListener> (relay.httpPort(), "loops"));
        ASSERT_TRUE (steady.back()->joinMessages());
    }

    std::atomic<bool> sending { true };
    std::thread churn ([&]
    {
        for (int round = 0; sending; ++round)
        {
            TestListener passing (relay.httpPort(), "loops", 0, "127.0.0.1", round % 2 == 0 ? "?tier=low" : "");
            passing.joinMessages();
            passing.sendText (R"({"type":"tier","tier":"high"})");
            passing.next();
        }
    });

    PacketSender sender (relay.udpPort());
    std::vector<std::vector<std::uint8_t>> sent;
    for (int sequence = 0; sequence < 400; ++sequence)
    {
        sent.push_back (sender.send ("loops", sequence));
        if (sequence % 20 == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    sending = false;
    churn.join();

    for (auto& listener : steady)
    {
        ASSERT_TRUE (listener->next()); // the stream went live
        ASSERT_NO_FATAL_FAILURE (expectPacketsInOrder (*listener, sent));
    }
    EXPECT_TRUE (orra::test::eventually ([&] { return metricValue (metrics (relay), "orra_relay_listeners") == 6; }));
}

// What an attacker on the owner's machine or anywhere else tried: a packet
// from the owner's address on another port with a huge sequence number, and
// another address feeding the room. The owner streams on; the same address
// from a new port (a restarted plug-in) takes over only once the owner's
// port has been quiet for the grace.
TEST (RelayIngest, ARoomBelongsToItsSenderAddressAndPort)
{
    auto config = RunningRelay::loopbackConfig();
    config.ownerGrace = std::chrono::milliseconds (300);
    RunningRelay relay (config);
    TestListener listener (relay.httpPort(), "owned");
    ASSERT_TRUE (listener.joinMessages());

    PacketSender owner (relay.udpPort());
    PacketSender intruder (relay.udpPort(), "127.0.0.2");
    PacketSender sameMachine (relay.udpPort()); // another port of the owner's address

    const auto first = owner.send ("owned", 0);
    intruder.send ("owned", 1);
    intruder.send ("owned", 0, 48000, 1);
    sameMachine.send ("owned", 1'000'000, 48000, 1);
    const auto second = owner.send ("owned", 1);
    const auto afterGap = owner.send ("owned", 5);

    std::this_thread::sleep_for (std::chrono::milliseconds (400));
    const auto restart = sameMachine.send ("owned", 0, 48000, 1);
    sameMachine.send ("owned", 0, 48000, 1); // a late copy of the restart's first packet
    const auto afterCopy = sameMachine.send ("owned", 3); // after the restart 1 is expected: a gap of 2
    owner.send ("owned", 6); // the old port is no longer the owner

    for (const auto& expected : { first, second, afterGap, restart, afterCopy })
    {
        const auto packet = listener.nextPacket();
        ASSERT_TRUE (packet);
        EXPECT_EQ (*packet, expected);
    }

    ASSERT_TRUE (orra::test::eventually ([&] { return metricValue (metrics (relay), "orra_relay_packets_dropped_total{reason=\"not_owner\"}") == 4; }));
    const auto text = metrics (relay);
    EXPECT_EQ (metricValue (text, "orra_relay_packets_dropped_total{reason=\"late\"}"), 1u);
    EXPECT_EQ (metricValue (text, "orra_relay_sequence_gaps_total"), 3u + 2u);
    EXPECT_EQ (metricValue (text, "orra_relay_room_sequence_gaps_total{room=\"owned\"}"), 3u + 2u);
    EXPECT_EQ (metricValue (text, "orra_relay_room_packets_total{room=\"owned\"}"), 5u);
}

// When another address takes a room at another rate, listeners hear the
// hello at the new rate before the new stream's first packet: the page sets
// its rate from the hello.
TEST (RelayIngest, ANewOwnersHelloComesBeforeItsFirstPacket)
{
    auto config = RunningRelay::loopbackConfig();
    config.ownerLease = std::chrono::milliseconds (200);
    config.streamIdleAfter = std::chrono::milliseconds (100);
    RunningRelay relay (config);
    TestListener listener (relay.httpPort(), "handover");
    ASSERT_TRUE (listener.joinMessages());

    PacketSender first (relay.udpPort());
    for (int sequence = 0; sequence < 20; ++sequence)
        first.send ("handover", sequence);
    std::this_thread::sleep_for (std::chrono::milliseconds (400)); // past the owner's lease

    PacketSender second (relay.udpPort(), "127.0.0.2");
    const auto firstOfNew = second.send ("handover", 0, 44100);
    for (int sequence = 1; sequence < 20; ++sequence)
        second.send ("handover", sequence, 44100);

    // Everything up to the new stream's first packet, in order.
    bool helloAtNewRate = false;
    while (true)
    {
        const auto message = listener.next();
        ASSERT_TRUE (message) << "the new stream never came";
        if (message->text)
        {
            helloAtNewRate = helloAtNewRate || message->asText().find (R"("sampleRate":44100)") != std::string::npos;
            continue;
        }
        const std::span<const std::uint8_t> bytes (message->bytes);
        const auto parsed = orra::protocol::parsePacket (bytes.first (orra::protocol::packetLength (bytes)));
        ASSERT_TRUE (parsed.ok());
        if (parsed.packet.sampleRate == 44100)
        {
            EXPECT_TRUE (helloAtNewRate) << "a packet at 44100 Hz before the hello that announces it";
            EXPECT_TRUE (std::equal (firstOfNew.begin(), firstOfNew.end(), bytes.begin()));
            break;
        }
    }
}

TEST (RelayIngest, ALatePacketIsDroppedAndCountedOnce)
{
    RunningRelay relay;
    TestListener listener (relay.httpPort(), "late");
    ASSERT_TRUE (listener.joinMessages());

    PacketSender sender (relay.udpPort());
    sender.send ("late", 10);
    sender.send ("late", 11);
    sender.send ("late", 7);
    const auto next = sender.send ("late", 12);

    listener.nextPacket();
    listener.nextPacket();
    EXPECT_EQ (listener.nextPacket(), next);
    const auto text = metrics (relay);
    EXPECT_EQ (metricValue (text, "orra_relay_packets_dropped_total{reason=\"late\"}"), 1u);
    EXPECT_EQ (metricValue (text, "orra_relay_room_packets_late_total{room=\"late\"}"), 1u);
    EXPECT_EQ (text.find ("reordered"), std::string::npos) << "counted under one name only";
}

// With --allowed-senders, a sender elsewhere (127.0.0.2 here, standing for
// anyone who has the link) cannot take or feed a room, even one nobody
// streams to yet; the producer's network streams as before.
TEST (RelayIngest, OnlyTheAllowedNetworksStream)
{
    auto config = RunningRelay::loopbackConfig();
    config.allowedSenders = { "127.0.0.1/32", "2001:db8::/48" };
    RunningRelay relay (config);
    TestListener listener (relay.httpPort(), "studio");
    ASSERT_TRUE (listener.joinMessages());

    PacketSender outsider (relay.udpPort(), "127.0.0.2");
    for (int sequence = 0; sequence < 50; ++sequence)
        outsider.send ("studio", sequence, 48000, 1);
    PacketSender producer (relay.udpPort());
    std::vector<std::vector<std::uint8_t>> sent;
    for (int sequence = 0; sequence < 20; ++sequence)
        sent.push_back (producer.send ("studio", sequence));

    expectPacketsInOrder (listener, sent, 0);
    const auto text = metrics (relay);
    EXPECT_EQ (metricValue (text, "orra_relay_packets_forwarded_total"), 20u);
    EXPECT_EQ (metricValue (text, "orra_relay_packets_dropped_total{reason=\"sender_not_allowed\"}"), 50u);
}

TEST (RelayIngest, GarbageFloodLeavesALegitimateRoomIntact)
{
    RunningRelay relay;
    TestListener listener (relay.httpPort(), "clean");
    ASSERT_TRUE (listener.joinMessages());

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

// The stalled listener is dropped in the middle of handing a packet to the
// room, first, in the middle or last of three.
TEST (RelayBackPressure, AStalledListenerLosesItsOwnPacketsAndIsDisconnected)
{
    for (const std::size_t stalledAt : { 0u, 1u, 2u })
    {
        SCOPED_TRACE ("stalled listener joined " + std::to_string (stalledAt + 1) + " of 3");
        auto config = RunningRelay::loopbackConfig();
        config.listenerQueuePackets = 16;
        config.listenerMaxDrops = 100;
        RunningRelay relay (config);

        std::vector<std::unique_ptr<TestListener>> listeners;
        std::vector<TestListener*> healthy;
        for (std::size_t i = 0; i < 3; ++i)
        {
            listeners.push_back (std::make_unique<TestListener> (relay.httpPort(), "busy", i == stalledAt ? 4096 : 0));
            if (i != stalledAt)
            {
                healthy.push_back (listeners.back().get());
                ASSERT_TRUE (healthy.back()->joinMessages());
            }
        }

        PacketSender sender (relay.udpPort());
        std::vector<std::vector<std::uint8_t>> sent;
        std::size_t received = 0;

        // The healthy listeners keep reading; the stalled one never does.
        for (int sequence = 0; sequence < 3000; ++sequence)
        {
            sent.push_back (sender.send ("busy", sequence));
            if (sent.size() - received > 8)
            {
                for (auto* listener : healthy)
                    ASSERT_NO_FATAL_FAILURE (expectPacketsInOrder (*listener, sent, received, received + 1));
                ++received;
            }
        }

        for (auto* listener : healthy)
            ASSERT_NO_FATAL_FAILURE (expectPacketsInOrder (*listener, sent, received));

        ASSERT_TRUE (orra::test::eventually ([&] { return metricValue (metrics (relay), "orra_relay_listeners_disconnected_slow_total") == 1; }));
        const auto text = metrics (relay);
        EXPECT_GE (metricValue (text, "orra_relay_listener_queue_drops_total"), 100u);
        EXPECT_EQ (metricValue (text, "orra_relay_listeners"), 2u);
    }
}

// An attacker joins a made-up room, never reads (a 4 KiB receive buffer) and
// sends tier requests as fast as it can, each answered with an error. The
// relay stops reading it once its answers pile up, and closes it once a write
// has been stuck for stuckWriteTimeout: it holds no more than that for it.
TEST (RelayBackPressure, AListenerThatSendsButNeverReadsIsStoppedThenClosed)
{
    auto config = RunningRelay::loopbackConfig();
    config.stuckWriteTimeout = std::chrono::milliseconds (1000);
    RunningRelay relay (config);

    TestListener attacker (relay.httpPort(), "made-up", 4096);
    const timeval sendTimeout { 1, 0 };
    setsockopt (attacker.nativeHandle(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof (sendTimeout));

    const auto started = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    bool refused = false;
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds (20))
    {
        try
        {
            attacker.sendText (R"({"type":"tier"})");
            ++sent;
        }
        catch (const std::exception&)
        {
            refused = true; // not read any more, then closed
            break;
        }
    }

    EXPECT_TRUE (refused) << sent << " requests sent in 20 s, all taken";
    ASSERT_TRUE (orra::test::eventually ([&] { return metricValue (metrics (relay), "orra_relay_listeners_disconnected_stuck_total") == 1; }));
    const auto text = metrics (relay);
    EXPECT_GE (metricValue (text, "orra_relay_listener_reads_paused_total"), 1u);
    EXPECT_EQ (metricValue (text, "orra_relay_listeners"), 0u);

    // A listener that reads is untouched meanwhile.
    TestListener reader (relay.httpPort(), "made-up");
    EXPECT_TRUE (reader.joinMessages());
}

TEST (RelayLimits, RefusesListenersBeyondTheLimits)
{
    auto config = RunningRelay::loopbackConfig();
    config.maxListenersPerRoom = 2;
    config.maxListenersPerAddress = 3;
    config.maxShareOfOneNetwork = 1.0; // loopback is one network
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

// What the attacker did: WebSockets to made-up rooms, held open, until no
// stream found a room. Listeners wait in rooms of their own budget, streams
// still find theirs, and a socket that answers no ping is closed.
TEST (RelayLimits, IdleListenersInMadeUpRoomsLockNoStreamOut)
{
    auto config = RunningRelay::loopbackConfig();
    config.maxRooms = 3;
    config.maxWaitingRoomsPerAddress = 2;
    config.webSocketIdleTimeout = std::chrono::milliseconds (600);
    RunningRelay relay (config);

    std::vector<std::unique_ptr<TestListener>> waiting;
    for (int room = 0; room < 6; ++room)
        try
        {
            waiting.push_back (std::make_unique<TestListener> (relay.httpPort(), "made-up-" + std::to_string (room)));
        }
        catch (const boost::system::system_error&)
        {
        }
    ASSERT_EQ (waiting.size(), 2u);
    EXPECT_EQ (metricValue (metrics (relay), "orra_relay_listeners_refused_total{reason=\"waiting_room_limit\"}"), 4u);

    PacketSender sender (relay.udpPort());
    for (const auto* room : { "one", "two", "made-up-0" })
        sender.send (room, 0);
    ASSERT_TRUE (orra::test::eventually ([&] { return metricValue (metrics (relay), "orra_relay_packets_forwarded_total") == 3; }))
        << "every stream found a room";

    // One listener reads (and so answers pings); the other never does.
    std::atomic<bool> heard { false };
    std::thread reader ([&]
    {
        while (const auto packet = waiting[0]->nextPacket())
            if (orra::protocol::parsePacket (*packet).packet.sequence == 1)
                return heard.store (true);
    });
    std::this_thread::sleep_for (std::chrono::milliseconds (1500));
    EXPECT_EQ (metricValue (metrics (relay), "orra_relay_listeners"), 1u) << "the silent socket is closed, the live one kept";
    sender.send ("made-up-0", 1);
    reader.join();
    EXPECT_TRUE (heard);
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

namespace
{
// An idle TCP connection from a loopback address; true while the relay keeps it open.
struct IdleConnection
{
    IdleConnection (std::uint16_t port, const std::string& from) : socket (io)
    {
        socket.open (tcp::v4());
        socket.bind ({ asio::ip::make_address (from), 0 });
        socket.connect ({ asio::ip::make_address ("127.0.0.1"), port });
    }

    // Whether the relay closes the connection within the wait (generous: a
    // sanitizer's relay on a busy machine takes its time).
    bool closedByRelay (std::chrono::milliseconds within = std::chrono::seconds (5))
    {
        socket.non_blocking (true);
        char byte;
        beast::error_code error;
        for (auto attempt = within / std::chrono::milliseconds (5); attempt > 0; --attempt)
        {
            socket.read_some (asio::buffer (&byte, 1), error);
            if (error != asio::error::would_block)
                return error == asio::error::eof || error == asio::error::connection_reset;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        return false;
    }

    asio::io_context io;
    tcp::socket socket;
};
} // namespace

TEST (RelayPrivacy, NoPublicAnswerNamesAnotherRoom)
{
    RunningRelay relay;
    PacketSender secret (relay.udpPort());
    secret.send ("secret-room", 0);
    TestListener mine (relay.httpPort(), "mine");
    ASSERT_TRUE (orra::test::eventually ([&] { return metrics (relay).find ("secret-room") != std::string::npos; }))
        << "the admin port names every room";

    const auto hello = mine.joinMessages();
    ASSERT_TRUE (hello);
    EXPECT_EQ (hello->asText().find ("secret"), std::string::npos);

    for (const auto* target : { "/metrics", "/metrics/", "/metrics?x=1", "/healthz", "/quelto/mine", "/quelto/mine/ws",
                                "/static/player.js", "/quelto/secret-room/metrics", "/nothing" })
    {
        const auto response = httpGet (relay.httpPort(), target);
        EXPECT_EQ (response.body().find ("secret-room"), std::string::npos) << target;
        EXPECT_EQ (response.body().find ("orra_relay_"), std::string::npos) << target;
    }

    // The admin port serves nothing else.
    EXPECT_EQ (httpGet (relay.adminPort(), "/quelto/mine").result_int(), 404u);
    EXPECT_EQ (httpGet (relay.adminPort(), "/healthz").result_int(), 200u);
}

// With a token, /metrics answers only a request that carries it; /healthz
// (which names no room) stays open for probes.
TEST (RelayPrivacy, AnAdminTokenGuardsTheMetrics)
{
    const auto file = std::filesystem::temp_directory_path() / ("orra-admin-token-" + std::to_string (::getpid()));
    std::ofstream (file) << "s3cret-token-0123456789\n";
    std::filesystem::permissions (file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto config = RunningRelay::loopbackConfig();
    config.adminTokenFile = file.string();
    RunningRelay relay (config);

    const auto get = [&] (const std::string& path, const std::string& authorization)
    {
        return orra::test::exchangeOverTcp (relay.adminPort(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                                   + authorization + "\r\n");
    };
    EXPECT_TRUE (get ("/metrics", "").starts_with ("HTTP/1.1 401"));
    EXPECT_TRUE (get ("/metrics", "Authorization: Bearer wrong-token!\r\n").starts_with ("HTTP/1.1 401"));
    EXPECT_TRUE (get ("/metrics", "Authorization: Bearer s3cret-token-0123456789\r\n").starts_with ("HTTP/1.1 200"));
    EXPECT_TRUE (get ("/healthz", "").starts_with ("HTTP/1.1 200"));
    std::filesystem::remove (file);
}

// A secret other users can read, or too short to be one, is refused at the
// start with the file named and the secret never shown.
TEST (RelayPrivacy, SecretFilesAreLongAndPrivate)
{
    using std::filesystem::perms;
    struct Case
    {
        const char* contents;
        perms mode;
        const char* refusal; // nullptr: read
    };
    const auto file = std::filesystem::temp_directory_path() / ("orra-secret-" + std::to_string (::getpid()));
    for (const auto& c : std::initializer_list<Case> {
             { "a-long-enough-secret\n", perms::owner_read | perms::owner_write, nullptr },
             { "a-long-enough-secret\n", perms::owner_read | perms::group_read, nullptr }, // a service's group
             { "a-long-enough-secret\n", perms::owner_read | perms::others_read, "other users" },
             { "a-long-enough-secret\n", perms::owner_read | perms::group_write, "other users" },
             { "short-secret\n", perms::owner_read, "too short" },
             { "\n", perms::owner_read, "empty" },
             { nullptr, perms::owner_read, "larger than a secret" } })
    {
        std::filesystem::remove (file);
        const std::string contents = c.contents != nullptr ? c.contents : std::string (maxSecretFileBytes + 1, 'x');
        std::ofstream (file) << contents;
        std::filesystem::permissions (file, c.mode);
        SCOPED_TRACE ("contents " + contents.substr (0, 32));
        try
        {
            EXPECT_EQ (readSecretFile (file.string(), "--admin-token-file"), "a-long-enough-secret");
            EXPECT_EQ (c.refusal, nullptr) << "read";
        }
        catch (const StartupError& e)
        {
            const std::string message = e.what();
            ASSERT_NE (c.refusal, nullptr) << message;
            EXPECT_NE (message.find (c.refusal), std::string::npos) << message;
            EXPECT_NE (message.find (file.string()), std::string::npos) << message;
            EXPECT_EQ (message.find ("secret\n"), std::string::npos) << message;
            EXPECT_EQ (message.find ("short-secret"), std::string::npos) << message;
        }
    }
    std::filesystem::remove (file);

    // Only a regular file: a directory or a device is refused by what was opened.
    EXPECT_THROW (readSecretFile (std::filesystem::temp_directory_path().string(), "--admin-token-file"), StartupError);
    EXPECT_THROW (readSecretFile ("/dev/zero", "--admin-token-file"), StartupError);
}

TEST (RelayPrivacy, SecretsCompareWholeWhateverTheirLengths)
{
    const std::string secret = "s3cret-token-0123456789";
    EXPECT_TRUE (sameSecret (secret, secret));
    for (const std::string guess : { "", "s3cret", "s3cret-token-0123456788", "s3cret-token-01234567890", "S3cret-token-0123456789" })
        EXPECT_FALSE (sameSecret (guess, secret)) << guess;
}

// Any site's page could make its visitors join rooms and hold sockets: an
// upgrade from a page is taken only from the relay's own origin and those
// allowed; a client that sends no Origin is no browser page.
TEST (RelayHttp, WebSocketsOpenOnlyFromTheRelaysOwnOrAllowedOrigins)
{
    auto config = RunningRelay::loopbackConfig();
    config.allowedOrigins = { "https://studio.example" };
    config.webSocketIdleTimeout = std::chrono::milliseconds (400); // an accepted socket closes soon after
    RunningRelay relay (config);
    const auto host = "127.0.0.1:" + std::to_string (relay.httpPort());

    const struct
    {
        std::string origin;
        const char* status;
    } cases[] = {
        { "", "HTTP/1.1 101" },
        { "http://" + host, "HTTP/1.1 101" },
        { "https://" + host, "HTTP/1.1 101" },
        { "https://studio.example", "HTTP/1.1 101" },
        { "https://evil.example", "HTTP/1.1 403" },
        { "http://" + host + ".evil.example", "HTTP/1.1 403" },
        { "null", "HTTP/1.1 403" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.origin);
        const auto answer = orra::test::exchangeOverTcp (
            relay.httpPort(), "GET /quelto/room/ws HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  + (c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n")
                                  + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        EXPECT_TRUE (answer.starts_with (c.status)) << answer.substr (0, 40);
    }

    // The page says what it may load and who may frame it, and sends no Referer.
    const auto page = orra::test::getOverTcp (relay.httpPort(), "/quelto/room");
    EXPECT_NE (page.find ("Content-Security-Policy: default-src 'self'; script-src 'self' 'wasm-unsafe-eval';"), std::string::npos);
    EXPECT_NE (page.find ("object-src 'none'"), std::string::npos);
    EXPECT_NE (page.find ("frame-ancestors 'none'"), std::string::npos);
    EXPECT_NE (page.find ("Referrer-Policy: no-referrer"), std::string::npos);
    EXPECT_EQ (page.find ("Strict-Transport-Security"), std::string::npos) << "only under TLS";
}

TEST (RelayHttp, AnHttp11RequestWithoutHostIsABadRequest)
{
    RunningRelay relay;
    EXPECT_TRUE (orra::test::exchangeOverTcp (relay.httpPort(), "GET /healthz HTTP/1.1\r\n\r\n").starts_with ("HTTP/1.1 400"));
    EXPECT_TRUE (orra::test::exchangeOverTcp (relay.httpPort(), "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").starts_with ("HTTP/1.1 200"));
    EXPECT_TRUE (orra::test::exchangeOverTcp (relay.httpPort(), "GET /healthz HTTP/1.0\r\n\r\n").starts_with ("HTTP/1.0 200"));
    EXPECT_TRUE (orra::test::exchangeOverTcp (relay.adminPort(), "GET /metrics HTTP/1.1\r\n\r\n").starts_with ("HTTP/1.1 400"));
}

// A client that trickles its request's headers holds its connection only
// for the header timeout: the relay closes it, unanswered, however it goes on.
TEST (RelayHttp, RequestHeadersThatTrickleInAreCutOff)
{
    auto config = RunningRelay::loopbackConfig();
    config.requestHeaderTimeout = std::chrono::milliseconds (1000);
    RunningRelay relay (config);

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket (io);
    socket.connect ({ boost::asio::ip::make_address ("127.0.0.1"), relay.httpPort() });
    const auto started = std::chrono::steady_clock::now();
    boost::system::error_code error;
    for (const std::string part : { "GET /healthz HTTP/1.1\r\n", "Host: x\r\n", "X-Slow: 1\r\n", "X-Slow: 2\r\n", "X-Slow: 3\r\n" })
    {
        boost::asio::write (socket, boost::asio::buffer (part), error);
        if (error)
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (400));
    }
    char byte = 0;
    const auto read = socket.read_some (boost::asio::buffer (&byte, 1), error);
    EXPECT_EQ (read, 0u);
    EXPECT_TRUE (error) << "the connection was answered instead of closed";
    EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (10)) << "closed at the header timeout, not later";
}

TEST (RelayLimits, ClosesConnectionsBeyondTheCapsAtOnce)
{
    auto config = RunningRelay::loopbackConfig();
    config.maxConnectionsPerAddress = 4;
    config.maxConnections = 6;
    config.maxShareOfOneNetwork = 1.0; // loopback is one network
    RunningRelay relay (config);

    std::vector<std::unique_ptr<IdleConnection>> held;
    for (int i = 0; i < 4; ++i)
        held.push_back (std::make_unique<IdleConnection> (relay.httpPort(), "127.0.0.1"));
    ASSERT_TRUE (orra::test::eventually ([&] { return metricValue (metrics (relay), "orra_relay_connections") == 4; }));

    IdleConnection fifth (relay.httpPort(), "127.0.0.1");
    EXPECT_TRUE (fifth.closedByRelay()) << "a fifth from one address";

    // Another address still gets in, up to the total.
    EXPECT_EQ (httpGet (relay.httpPort(), "/healthz", http::verb::get, "127.0.0.2").result_int(), 200u);
    // Its place comes back once the relay has closed it too, on the loop it ran on.
    ASSERT_TRUE (orra::test::eventually ([&] { return metricValue (metrics (relay), "orra_relay_connections") == 4; }));
    held.push_back (std::make_unique<IdleConnection> (relay.httpPort(), "127.0.0.2"));
    held.push_back (std::make_unique<IdleConnection> (relay.httpPort(), "127.0.0.3"));
    ASSERT_TRUE (orra::test::eventually ([&] { return metricValue (metrics (relay), "orra_relay_connections") == 6; }));
    IdleConnection beyondTotal (relay.httpPort(), "127.0.0.4");
    EXPECT_TRUE (beyondTotal.closedByRelay()) << "a seventh in all";

    // Places come back when connections close.
    held.clear();
    ASSERT_TRUE (orra::test::eventually ([&] { return metricValue (metrics (relay), "orra_relay_connections") == 0; }));
    EXPECT_EQ (httpGet (relay.httpPort(), "/healthz").result_int(), 200u);

    const auto text = metrics (relay);
    EXPECT_EQ (metricValue (text, "orra_relay_connections_refused_total{reason=\"address_limit\"}"), 1u);
    EXPECT_EQ (metricValue (text, "orra_relay_connections_refused_total{reason=\"total_limit\"}"), 1u);
}

// Behind a load balancer speaking the PROXY protocol every connection comes
// from the balancer: one client must not take every place. Each connection
// counts as the client its header names, within that client's limit, in
// either version of the header.
TEST (RelayLimits, BehindAProxyEachClientKeepsItsOwnLimit)
{
    auto config = RunningRelay::loopbackConfig();
    config.trustedProxies = { "127.0.0.1" };
    config.proxyProtocol = true;
    config.maxConnectionsPerAddress = 2;
    RunningRelay relay (config);

    const auto text = [] (const char* client) { return std::string ("PROXY TCP4 ") + client + " 127.0.0.1 40000 443\r\n"; };
    const auto binary = [] (std::uint8_t last)
    {
        const std::uint8_t header[] { 0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11, 0x00, 12,
                                      198, 51, 100, last, 127, 0, 0, 1, 0x9C, 0x40, 0x01, 0xBB };
        return std::string (std::begin (header), std::end (header));
    };
    const auto open = [&] (const std::string& header)
    {
        auto connection = std::make_unique<IdleConnection> (relay.httpPort(), "127.0.0.1");
        asio::write (connection->socket, asio::buffer (header));
        return connection;
    };

    // Held open once the relay has answered a request on it: its header has
    // been read and the connection counted as its client's by then.
    const auto openAnswered = [&] (const std::string& header)
    {
        auto connection = open (header + "GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n");
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read (connection->socket, buffer, response);
        EXPECT_EQ (response.result_int(), 200u);
        return connection;
    };
    std::vector<std::unique_ptr<IdleConnection>> held;
    held.push_back (openAnswered (text ("198.51.100.7")));
    held.push_back (openAnswered (binary (7)));
    // Headers that name no client count as one client of their own, with a client's limit.
    const std::uint8_t local[] { 0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x20, 0x00, 0x00, 0 };
    held.push_back (openAnswered ("PROXY UNKNOWN\r\n"));
    held.push_back (openAnswered (std::string (std::begin (local), std::end (local))));
    ASSERT_EQ (metricValue (metrics (relay), "orra_relay_connections"), 4u);

    EXPECT_TRUE (open (text ("198.51.100.7"))->closedByRelay()) << "a third from one client behind the proxy";
    EXPECT_TRUE (open (binary (7))->closedByRelay()) << "nor in the binary header";
    EXPECT_TRUE (open ("PROXY UNKNOWN\r\n")->closedByRelay()) << "a third that names no client";
    EXPECT_FALSE (open (text ("198.51.100.8"))->closedByRelay (std::chrono::seconds (1))) << "another client behind the same proxy";
    EXPECT_TRUE (open ("PROXY TCP4 198.51.100.9 127.0.0.1 40000\r\n")->closedByRelay()) << "a malformed header";

    const auto figures = metrics (relay);
    EXPECT_EQ (metricValue (figures, "orra_relay_connections_refused_total{reason=\"address_limit\"}"), 3u);
    EXPECT_EQ (metricValue (figures, "orra_relay_connections_refused_total{reason=\"proxy_header\"}"), 1u);
}

TEST (RelayLimits, PageLoadsAndJoinsPerAddressAreRateLimited)
{
    auto config = RunningRelay::loopbackConfig();
    config.joinBurst = 3;
    config.joinsPerSecond = 0.01;
    RunningRelay relay (config);

    for (int i = 0; i < 2; ++i)
        EXPECT_EQ (httpGet (relay.httpPort(), "/quelto/probe-" + std::to_string (i)).result_int(), 200u);
    TestListener third (relay.httpPort(), "probe-2");

    const auto refused = httpGet (relay.httpPort(), "/quelto/probe-3");
    EXPECT_EQ (refused.result_int(), 429u);
    EXPECT_EQ (refused[http::field::retry_after], "1");
    EXPECT_THROW (TestListener (relay.httpPort(), "probe-4"), boost::system::system_error);

    // The page's own files and health checks are not joins; other addresses have their own budget.
    EXPECT_EQ (httpGet (relay.httpPort(), "/static/player.js").result_int(), 200u);
    EXPECT_EQ (httpGet (relay.httpPort(), "/quelto/probe-5", http::verb::get, "127.0.0.2").result_int(), 200u);
    EXPECT_EQ (metricValue (metrics (relay), "orra_relay_requests_rate_limited_total"), 2u);
}

// Behind a load balancer every client arrives from its address: the client
// is the one it names, and only when it is a proxy the relay was told to trust.
TEST (RelayLimits, ATrustedProxyNamesItsClientsAndNobodyElseCan)
{
    EXPECT_EQ (forwardedClient ("203.0.113.7"), "203.0.113.7");
    EXPECT_EQ (forwardedClient ("10.9.9.9, 203.0.113.7"), "203.0.113.7") << "the entry the proxy added is the last";
    EXPECT_EQ (forwardedClient ("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
    EXPECT_EQ (forwardedClient ("203.0.113.7, not-an-address"), std::nullopt);
    EXPECT_EQ (forwardedClient (""), std::nullopt);

    struct Case
    {
        std::vector<std::string> trusted;
        unsigned secondLoad; // from 127.0.0.1 again, naming another client
    };
    for (const auto& [trusted, secondLoad] : { Case { { "127.0.0.1" }, 200u }, Case { { "127.0.0.9" }, 429u } })
    {
        SCOPED_TRACE (trusted.front());
        auto config = RunningRelay::loopbackConfig();
        config.joinBurst = 1;
        config.joinsPerSecond = 0.01;
        config.trustedProxies = trusted;
        RunningRelay relay (config);

        EXPECT_EQ (httpGet (relay.httpPort(), "/quelto/a", http::verb::get, "127.0.0.1", "198.51.100.1").result_int(), 200u);
        EXPECT_EQ (httpGet (relay.httpPort(), "/quelto/a", http::verb::get, "127.0.0.1", "198.51.100.2").result_int(), secondLoad);
    }
}

TEST (RelayShutdown, ListenersAreToldTheRelayIsGoingAway)
{
    RunningRelay relay;
    TestListener listener (relay.httpPort(), "bye");
    ASSERT_TRUE (listener.joinMessages());

    // The listener reads while the relay shuts down, as a browser does.
    std::thread stopping ([&relay] { relay.stop(); });
    EXPECT_FALSE (listener.next());
    stopping.join();
    EXPECT_EQ (listener.lastError, websocket::error::closed);
    EXPECT_EQ (listener.closeReason().code, websocket::close_code::going_away);
}

TEST (RelayTiers, AListenerPicksItsTierAtConnectAndSwitchesWithoutReconnecting)
{
    RunningRelay relay;
    TestListener listener (relay.httpPort(), "tiers", 0, "127.0.0.1", "?tier=low");
    const auto hello = listener.joinMessages();
    ASSERT_TRUE (hello);
    EXPECT_NE (hello->asText().find (R"("tiers":[{"name":"original","codec":"pcm-f32")"), std::string::npos);
    EXPECT_NE (listener.tierOnJoin.find (R"("tier":"low","codec":"opus","bitrate":96000)"), std::string::npos);

    PacketSender sender (relay.udpPort());
    int64_t sequence = 0;
    auto sendSome = [&] (int count)
    {
        std::vector<std::vector<std::uint8_t>> sent;
        for (int i = 0; i < count; ++i)
            sent.push_back (sender.send ("tiers", sequence++));
        return sent;
    };

    sendSome (20);
    std::uint32_t expectedSequence = 0;
    for (int i = 0; i < 20 * 256 / 480; ++i)
    {
        const auto message = listener.nextPacket();
        ASSERT_TRUE (message);
        const auto frame = orra::protocol::parseOpusFrame (*message);
        ASSERT_TRUE (frame) << "message " << i << " of " << message->size() << " bytes";
        EXPECT_EQ (frame->sequence, expectedSequence++);
        EXPECT_EQ (frame->newStream, i == 0);
    }

    // To the original by a message on the same connection: its packets, byte for byte.
    listener.sendText (R"({"type":"tier","tier":"original"})");
    ASSERT_TRUE (listener.nextTextWith (R"("type":"tier","tier":"original")"));
    const auto sent = sendSome (5);
    for (const auto& expected : sent)
    {
        auto packet = listener.nextPacket();
        while (packet && orra::protocol::parseOpusFrame (*packet))
            packet = listener.nextPacket(); // frames queued before the switch
        ASSERT_TRUE (packet);
        EXPECT_EQ (*packet, expected);
    }

    // A tier the relay does not know keeps the listener where it is, and says why.
    listener.sendText (R"({"type":"tier","tier":"ultra\"}"})");
    const auto error = listener.nextTextWith (R"("type":"error")");
    ASSERT_TRUE (error);
    EXPECT_NE (error->find (R"("reason":"unknown_tier")"), std::string::npos);
    EXPECT_EQ (error->find ("ultra"), std::string::npos) << "the client's text is not echoed";
    listener.sendText ("{not json");
    const auto after = sendSome (1);
    const auto packet = listener.nextPacket();
    ASSERT_TRUE (packet);
    EXPECT_EQ (*packet, after.front());

    // Changes faster than a person makes them are refused.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    listener.sendText (R"({"type":"tier","tier":"high"})");
    listener.sendText (R"({"type":"tier","tier":"low"})");
    ASSERT_TRUE (listener.nextTextWith (R"("type":"tier","tier":"high")"));
    ASSERT_TRUE (listener.nextTextWith (R"("reason":"too_many_tier_changes")"));

    TestListener unknown (relay.httpPort(), "tiers", 0, "127.0.0.1", "?tier=lossless&x=1");
    ASSERT_TRUE (unknown.joinMessages());
    EXPECT_NE (unknown.tierOnJoin.find (R"("tier":"original")"), std::string::npos);
    ASSERT_TRUE (unknown.nextTextWith (R"("reason":"unknown_tier")"));

    const auto text = metrics (relay);
    EXPECT_GT (metricValue (text, "orra_relay_tier_bytes_sent_total{tier=\"low\"}"), 10u * 100);
    EXPECT_GT (metricValue (text, "orra_relay_tier_bytes_sent_total{tier=\"original\"}"), 6u * 2000);
    EXPECT_EQ (metricValue (text, "orra_relay_tier_listeners{tier=\"original\"}"), 1u);
    EXPECT_EQ (metricValue (text, "orra_relay_tier_listeners{tier=\"high\"}"), 1u);
    EXPECT_EQ (metricValue (text, "orra_relay_encoders"), 1u) << "low's, kept idle for a while; high's starts with the next packet";
    EXPECT_EQ (metricValue (text, "orra_relay_tier_changes_refused_total"), 1u);
    EXPECT_EQ (metricValue (text, "orra_relay_tier_frames_encoded_total{tier=\"low\"}"), 10u);
}

// A page that has not pressed Listen, or pressed Stop, gets the room's texts
// and answers to its pings, and not a byte of audio; its tier encodes
// nothing for it. Listen starts its stream on the same connection.
TEST (RelayTiers, AudioFlowsOnlyWhileThePageListens)
{
    RunningRelay relay;
    TestListener listener (relay.httpPort(), "quiet", 0, "127.0.0.1", "?tier=high&audio=off");
    ASSERT_TRUE (listener.joinMessages());
    PacketSender sender (relay.udpPort());
    int64_t sequence = 0;
    const auto sendSome = [&] (int count)
    {
        for (int i = 0; i < count; ++i)
            sender.send ("quiet", sequence++);
    };
    // Every message up to the pong's answer: none of them may be audio.
    const auto nothingButTextsUntilPong = [&]
    {
        listener.sendText (R"({"type":"ping"})");
        while (true)
        {
            const auto message = listener.next();
            if (! message)
                return false;
            if (! message->text)
                return false;
            if (message->asText() == R"({"type":"pong"})")
                return true;
        }
    };

    sendSome (40);
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    EXPECT_TRUE (nothingButTextsUntilPong()) << "audio before Listen";
    EXPECT_EQ (metricValue (metrics (relay), "orra_relay_encoders"), 0u);

    listener.sendText (R"({"type":"audio","on":true})");
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    sendSome (20);
    for (int i = 0; i < 20 * 256 / 480; ++i)
    {
        const auto message = listener.nextPacket();
        ASSERT_TRUE (message);
        ASSERT_TRUE (orra::protocol::parseOpusFrame (*message));
    }

    // Stop, Listen, Stop faster than a person: the last wish holds once its turn comes.
    listener.sendText (R"({"type":"audio","on":false})");
    listener.sendText (R"({"type":"audio","on":true})");
    listener.sendText (R"({"type":"audio","on":false})");
    std::this_thread::sleep_for (std::chrono::milliseconds (1000)); // its turn, and a ping's
    listener.sendText (R"({"type":"ping"})");
    ASSERT_TRUE (listener.nextTextWith (R"("type":"pong")")); // past what was on its way before Stop
    sendSome (40);
    std::this_thread::sleep_for (std::chrono::milliseconds (1000)); // a ping's turn
    EXPECT_TRUE (nothingButTextsUntilPong()) << "audio after Stop";
    const auto text = metrics (relay);
    EXPECT_EQ (metricValue (text, "orra_relay_tier_listeners{tier=\"high\"}"), 0u);
    // Its 20 packets, then what the flush ends the stream with: the rest of a
    // frame, the codec's lookahead and a fade-out (at most two frames).
    EXPECT_LE (metricValue (text, "orra_relay_tier_frames_encoded_total{tier=\"high\"}"), 20u * 256 / 480 + 2)
        << "the 20 packets it heard were encoded, not the 80 sent while it did not listen";

    // Pings faster than a page sends them are refused like reports.
    listener.sendText (R"({"type":"ping"})");
    ASSERT_TRUE (listener.nextTextWith (R"("reason":"report_too_frequent")"));
}

// The host's transport, sent beside the stream: from the room's owner it
// reaches every listener, and each that joins later; from anyone else, or
// absurd, or faster than a transport changes, it is refused and counted.
TEST (RelayTimeline, TheOwnersTimelineReachesListenersNowAndOnJoining)
{
    RunningRelay relay;
    PacketSender owner (relay.udpPort());
    for (int64_t sequence = 0; sequence < 10; ++sequence)
        owner.send ("bars", sequence);
    TestListener early (relay.httpPort(), "bars");
    ASSERT_TRUE (early.joinMessages());

    orra::protocol::HostTimeline timeline;
    timeline.streamFrame = 2560;
    timeline.playing = true;
    timeline.ppqPosition = 16.0;
    timeline.bpm = 120.0;
    timeline.signature = orra::protocol::TimeSignature { 4, 4 };
    owner.sendRaw (orra::protocol::encodeTimeline ("bars", timeline));
    const auto heard = early.nextTextWith (R"("type":"timeline")");
    ASSERT_TRUE (heard);
    EXPECT_EQ (*heard, R"({"type":"timeline","frame":2560,"playing":true,"recording":false,"looping":false,"ppq":16.0,"bpm":120.0,"signature":[4,4]})");

    PacketSender stranger (relay.udpPort());
    stranger.sendRaw (orra::protocol::encodeTimeline ("bars", timeline));
    auto absurd = timeline;
    absurd.bpm = std::numeric_limits<double>::quiet_NaN();
    owner.sendRaw (orra::protocol::encodeTimeline ("bars", absurd));

    TestListener late (relay.httpPort(), "bars");
    ASSERT_TRUE (late.joinMessages());
    const auto caughtUp = late.next();
    ASSERT_TRUE (caughtUp && caughtUp->text);
    EXPECT_EQ (caughtUp->asText(), *heard) << "the last timeline, right after joining";

    for (int i = 0; i < 100; ++i)
        owner.sendRaw (orra::protocol::encodeTimeline ("bars", timeline));
    EXPECT_TRUE (orra::test::eventually ([&]
    {
        const auto text = metrics (relay);
        return metricValue (text, R"(orra_relay_timelines_total{result="too_frequent"})") >= 70
               && metricValue (text, R"(orra_relay_timelines_total{result="not_owner"})") == 1
               && metricValue (text, R"(orra_relay_timelines_total{result="not_finite"})") == 1;
    })) << metrics (relay);
}

// Listeners' notes: stamped by the host's timeline at their frame, told to
// everyone in the room and to each that joins; one per page every 2 s; none
// on a relay that takes none.
TEST (RelayNotes, ANoteLandsOnTheProducersBarAndReachesEveryoneInTheRoom)
{
    RunningRelay relay;
    PacketSender owner (relay.udpPort());
    for (int64_t sequence = 0; sequence < 10; ++sequence)
        owner.send ("notes", sequence);
    TestListener writer (relay.httpPort(), "notes");
    TestListener producer (relay.httpPort(), "notes");
    ASSERT_TRUE (writer.joinMessages());
    ASSERT_TRUE (producer.joinMessages());

    orra::protocol::HostTimeline timeline; // bar 5 at frame 0, 120 bpm in 4/4
    timeline.playing = true;
    timeline.ppqPosition = 16.0;
    timeline.barStartPpq = 16.0;
    timeline.bpm = 120.0;
    timeline.signature = orra::protocol::TimeSignature { 4, 4 };
    owner.sendRaw (orra::protocol::encodeTimeline ("notes", timeline));
    ASSERT_TRUE (producer.nextTextWith (R"("type":"timeline")"));

    // 31.5 s at 48 kHz after bar 5: 63 beats on, bar 20 beat 4.
    writer.sendText (R"({"type":"note","frame":1512000,"text":"<b>louder</b> vocal","name":"Anna"})");
    const auto told = producer.nextTextWith (R"("type":"note")");
    ASSERT_TRUE (told);
    EXPECT_EQ (*told, R"({"type":"note","note":{"id":1,"frame":1512000,"streamSeconds":31.5,"name":"Anna","text":"<b>louder</b> vocal",)"
                      R"("ppq":79.0,"bar":20,"beat":4.0,"bpm":120.0,"signature":[4,4]}})");
    EXPECT_TRUE (writer.nextTextWith (R"("type":"note")")) << "the writer sees its own note";

    writer.sendText (R"({"type":"note","frame":1512001,"text":"again","name":"Anna"})");
    EXPECT_TRUE (writer.nextTextWith (R"("reason":"note_too_frequent")"));
    writer.sendText (R"({"type":"note","frame":-4,"text":"x"})");
    EXPECT_TRUE (writer.nextTextWith (R"("reason":"note_malformed")"));

    TestListener late (relay.httpPort(), "notes");
    ASSERT_TRUE (late.joinMessages());
    const auto caughtUp = late.nextTextWith (R"("type":"notes")");
    ASSERT_TRUE (caughtUp);
    EXPECT_NE (caughtUp->find (R"("text":"<b>louder</b> vocal")"), std::string::npos);
    EXPECT_EQ (caughtUp->find ("again"), std::string::npos);
    EXPECT_TRUE (orra::test::eventually ([&]
    {
        const auto text = metrics (relay);
        return metricValue (text, "orra_relay_notes_total") == 1
               && metricValue (text, R"(orra_relay_notes_refused_total{reason="too_frequent"})") == 1
               && metricValue (text, R"(orra_relay_notes_refused_total{reason="malformed"})") == 1;
    })) << metrics (relay);

    auto config = RunningRelay::loopbackConfig();
    config.notes = false;
    RunningRelay quiet (config);
    TestListener nobody (quiet.httpPort(), "notes");
    ASSERT_TRUE (nobody.joinMessages());
    nobody.sendText (R"({"type":"note","frame":0,"text":"hello"})");
    EXPECT_TRUE (nobody.nextTextWith (R"("reason":"notes_off")"));
}

// A node whose NATS servers have never answered serves its own sources'
// rooms: a new room's packets go out at once and whole, not held for the
// seconds the NATS client spends trying to connect and then burst.
TEST (RelayCluster, ANodeThatNeverReachedNatsServesANewRoomAtOnceAndWhole)
{
    std::uint16_t silentPort = 0;
    {
        asio::io_context io;
        tcp::acceptor probe (io, { asio::ip::make_address ("127.0.0.1"), 0 });
        silentPort = probe.local_endpoint().port(); // closed again: nothing answers there
    }
    auto config = RunningRelay::loopbackConfig();
    config.clusterServers = { "nats://127.0.0.1:" + std::to_string (silentPort) };
    RunningRelay relay (config);
    TestListener listener (relay.httpPort(), "alone");
    ASSERT_TRUE (listener.joinMessages());

    PacketSender sender (relay.udpPort());
    std::vector<std::vector<std::uint8_t>> sent;
    const auto start = std::chrono::steady_clock::now();
    sent.push_back (sender.send ("alone", 0));
    const auto first = listener.nextPacket();
    const auto firstArrived = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE (first);
    EXPECT_EQ (*first, sent.front());
    EXPECT_LT (firstArrived, std::chrono::milliseconds (500)) << "held for the cluster that is not there";

    for (int sequence = 1; sequence < 150; ++sequence)
    {
        sent.push_back (sender.send ("alone", sequence));
        std::this_thread::sleep_for (std::chrono::microseconds (5333));
    }
    expectPacketsInOrder (listener, sent, 1);
    const auto text = metrics (relay);
    EXPECT_EQ (metricValue (text, "orra_relay_listener_queue_drops_total"), 0u);
    EXPECT_EQ (metricValue (text, "orra_relay_cluster_connected"), 0u);
}

// A page sends neither texts of types the relay does not know nor binary
// frames: each takes a report's turn, and a listener that keeps sending them
// faster is closed (1008) instead of costing a parse each at line rate. The
// listener beside it hears on.
TEST (RelayRoomView, ListenersFloodingUnknownOrBinaryMessagesAreClosed)
{
    RunningRelay relay (RunningRelay::loopbackConfig());
    PacketSender sender (relay.udpPort());
    sender.send ("flood", 0);

    for (const bool binary : { false, true })
    {
        SCOPED_TRACE (binary ? "binary frames" : "unknown texts");
        TestListener flooder (relay.httpPort(), "flood");
        ASSERT_TRUE (flooder.joinMessages());
        std::size_t sent = 0;
        try
        {
            for (; sent < 1000; ++sent)
                binary ? flooder.sendBinary (std::vector<std::uint8_t> (64, 0x5a)) : flooder.sendText (R"({"type":"emoji","emoji":"wave"})");
        }
        catch (const std::exception&)
        {
        }
        while (flooder.next())
        {
        }
        EXPECT_EQ (flooder.closeReason().code, websocket::close_code::policy_error) << sent << " sent";
    }

    TestListener calm (relay.httpPort(), "flood");
    ASSERT_TRUE (calm.joinMessages());
    sender.send ("flood", 1);
    EXPECT_TRUE (calm.nextPacket());
    const auto text = metrics (relay);
    EXPECT_EQ (metricValue (text, "orra_relay_listeners_disconnected_flooding_total"), 2u);
    EXPECT_GE (metricValue (text, "orra_relay_listener_messages_ignored_total"), 2 * (RelayConfig {}.maxTooFrequentPerMinute + 1));
}

// The room view over real connections: every hostile row of the shared
// table is refused, answered with its reason and counted; reports faster than
// a page sends them are refused too; what is taken reaches a page showing
// the view with the name as the listener typed it, as text.
TEST (RelayRoomView, RefusesHostileReportsAndShowsTheRestToPagesThatView)
{
    auto config = RunningRelay::loopbackConfig();
    config.roomViewInterval = std::chrono::milliseconds (200);
    RunningRelay relay (config);
    PacketSender sender (relay.udpPort());
    sender.send ("rv", 0);

    TestListener reporter (relay.httpPort(), "rv");
    TestListener viewer (relay.httpPort(), "rv");
    ASSERT_TRUE (reporter.joinMessages());
    ASSERT_TRUE (viewer.joinMessages());
    viewer.sendText (R"({"type":"view","open":true})");

    const auto fixture = nlohmann::json::parse (std::ifstream (ORRA_LISTENER_MESSAGES_FIXTURE));
    std::map<std::string, std::uint64_t> refusals;
    for (const auto& row : fixture["requests"])
    {
        const auto verdict = row["verdict"].get<std::string>();
        if (! verdict.starts_with ("report_"))
            continue;
        SCOPED_TRACE (row["name"].get<std::string>());
        reporter.sendText (row["text"].get<std::string>());
        ASSERT_TRUE (reporter.nextTextWith (R"("reason":")" + verdict + "\""));
        ++refusals[verdict.substr (7)];
    }

    const std::string markup = R"(<img src=x onerror=alert(1)>)";
    const auto report = R"({"type":"report","id":"0123456789abcdef","state":"buffering","delayMs":250,"glitches":4,"lost":9,"engine":"gecko","name":")"
                        + markup + "\"}";
    reporter.sendText (report);
    reporter.sendText (report);
    ASSERT_TRUE (reporter.nextTextWith (R"("reason":"report_too_frequent")"));

    std::optional<nlohmann::json> listed;
    for (int i = 0; i < 20 && ! listed; ++i)
    {
        const auto text = viewer.nextTextWith (R"("type":"room")");
        ASSERT_TRUE (text);
        if (auto summary = nlohmann::json::parse (*text); ! summary["listeners"].empty())
            listed = std::move (summary);
    }
    ASSERT_TRUE (listed);
    ASSERT_EQ ((*listed)["listeners"].size(), 1u);
    const auto& row = (*listed)["listeners"][0];
    EXPECT_EQ (row["name"], markup);
    EXPECT_EQ (row["state"], "buffering");
    EXPECT_EQ (row["glitches"], 4);
    EXPECT_EQ ((*listed)["connected"], 2);
    EXPECT_EQ ((*listed)["stream"]["sampleRate"], 48000);

    const auto text = metrics (relay);
    EXPECT_EQ (metricValue (text, "orra_relay_room_reports_total"), 1u);
    EXPECT_EQ (metricValue (text, R"(orra_relay_room_reports_refused_total{reason="malformed"})"), refusals["malformed"]);
    EXPECT_EQ (metricValue (text, R"(orra_relay_room_reports_refused_total{reason="bad_name"})"), refusals["bad_name"]);
    EXPECT_EQ (metricValue (text, R"(orra_relay_room_reports_refused_total{reason="too_large"})"), refusals["too_large"]);
    EXPECT_EQ (metricValue (text, R"(orra_relay_room_reports_refused_total{reason="too_frequent"})"), 1u);
    EXPECT_GT (refusals["malformed"], 10u);
}
