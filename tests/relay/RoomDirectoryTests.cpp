// SPDX-License-Identifier: AGPL-3.0-or-later
// The room rules, driven directly with fake listeners, loops that run when
// told and a clock of our own.
#include "RoomTestHelpers.h"

#include "core/ClientLimits.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <random>
#include <set>

using namespace orra::relay;
using Ingest = IngestResult;
using Join = RoomDirectory::JoinResult;
using orra::relay::test::QueuedLoops;

namespace
{
// "198.51.100.7" (port 5000) or "198.51.100.7:5001".
boost::asio::ip::udp::endpoint endpoint (std::string_view text)
{
    const auto colon = text.find (':');
    const auto port = colon == std::string_view::npos ? 5000 : std::stoi (std::string (text.substr (colon + 1)));
    return { boost::asio::ip::make_address (std::string (text.substr (0, colon))), static_cast<unsigned short> (port) };
}

// Records what it is given; may act from inside a delivery.
struct FakeSink final : ListenerSink
{
    std::vector<int64_t> sequences;
    std::vector<std::string> hellos;
    std::vector<std::string> tierMessages;
    std::function<void()> duringDelivery;
    std::size_t onLoop = 0;
    bool wentAway = false;

    std::size_t loop() const override { return onLoop; }

    void deliverPacket (const SharedBytes& datagram) override
    {
        sequences.push_back (orra::protocol::parsePacket (*datagram).packet.sequence);
        if (duringDelivery)
            duringDelivery();
    }

    void deliverText (const SharedText& message) override
    {
        (message->find ("\"type\":\"hello\"") != std::string::npos ? hellos : tierMessages).push_back (*message);
    }
    void goAway() override { wentAway = true; }
};

// Every call that reaches listeners runs the loops after it, as the event
// loops would once the rooms' turn is over.
struct Fixture
{
    explicit Fixture (RelayConfig configToUse = {}, std::size_t loopCount = 1)
        : config (std::move (configToUse)), loops (loopCount)
    {
    }

    // take tells two streams' packets apart: the same sequence with another take has other samples.
    Ingest send (const char* from, const std::string& room, int64_t sequence, int take = 0, int32_t rate = 48000,
                 std::chrono::milliseconds at = {})
    {
        return sendFrom (endpoint (from), room, sequence, RoomDirectory::Origin::source, take, rate, at);
    }

    Ingest sendFrom (const boost::asio::ip::udp::endpoint& from, const std::string& room, int64_t sequence,
                     RoomDirectory::Origin origin, int take = 0, int32_t rate = 48000, std::chrono::milliseconds at = {})
    {
        std::vector<float> samples (orra::protocol::samplesPerPacket, static_cast<float> (take) * 0.125f);
        const auto datagram = std::make_shared<const std::vector<std::uint8_t>> (
            orra::protocol::encodePacket (room, sequence, rate, samples));
        const auto parsed = orra::protocol::parsePacket (*datagram);
        EXPECT_TRUE (parsed.ok());
        const auto result = rooms.ingest (parsed.packet, from, datagram, start + at, origin);
        loops.runAll();
        return result;
    }

    void sweep (std::chrono::milliseconds at)
    {
        rooms.sweep (start + at);
        loops.runAll();
    }

    // Joins and forgets the hello and tier message every join gets.
    std::shared_ptr<FakeSink> listen (const std::string& room, const std::string& client = "192.0.2.1",
                                      Tier tier = Tier::original)
    {
        auto sink = std::make_shared<FakeSink>();
        EXPECT_EQ (rooms.join (room, client, sink, tier), Join::joined);
        loops.runAll();
        EXPECT_EQ (sink->hellos.size(), 1u);
        EXPECT_EQ (sink->tierMessages.size(), 1u);
        sink->hellos.clear();
        sink->tierMessages.clear();
        return sink;
    }

    RoomFigures figures (const std::string& room) const
    {
        for (const auto& [code, figures] : rooms.allStats())
            if (code == room)
                return figures;
        return {};
    }

    RelayConfig config;
    Metrics metrics;
    QueuedLoops loops;
    RoomDirectory rooms { config, metrics, loops };
    const Clock::time_point start = Clock::now();
};

RelayConfig withIdleEncoderKeep (std::chrono::milliseconds keep)
{
    RelayConfig config;
    config.idleEncoderKeep = keep;
    return config;
}

RelayConfig withOwnerTimeout (std::chrono::milliseconds timeout)
{
    RelayConfig config;
    config.ownerTimeout = timeout;
    return config;
}
} // namespace

// One table of packets into room "r", each with the result it must get, and
// what a listener of the room then has and what the room counted.
TEST (RoomRules, OwnershipRestartsDuplicatesGapsAndLatePackets)
{
    struct Packet
    {
        const char* from;
        int64_t sequence;
        Ingest expected;
        int take = 0;
        int atMs = 0;
    };

    struct Case
    {
        const char* name;
        std::vector<Packet> packets;
        std::vector<int64_t> delivered;
        std::uint64_t gaps = 0;
        std::uint64_t late = 0;
    };

    // Grace 1 s, owner timeout 5 s, lease 10 s.
    const char* const owner = "198.51.100.7";
    const char* const ownerOtherPort = "198.51.100.7:6000"; // the owner's machine: a second socket, a restarted plug-in
    const char* const other = "203.0.113.9";
    const Case cases[] = {
        { "another address is refused while the owner streams",
          { { owner, 0, Ingest::forwarded }, { other, 1, Ingest::notOwner }, { other, 0, Ingest::notOwner, 1 }, { owner, 1, Ingest::forwarded } },
          { 0, 1 } },
        { "the owner's address from another port cannot jump the sequence while the owner streams",
          { { owner, 0, Ingest::forwarded }, { ownerOtherPort, 1000000, Ingest::notOwner, 1 }, { owner, 1, Ingest::forwarded, 0, 999 },
            { ownerOtherPort, 0, Ingest::notOwner, 1, 1500 }, { owner, 2, Ingest::forwarded, 0, 1600 } },
          { 0, 1, 2 } },
        { "the owner's address on a new port takes over once the owner's port has been quiet for the grace",
          { { owner, 0, Ingest::forwarded }, { ownerOtherPort, 0, Ingest::notOwner, 1, 999 },
            { ownerOtherPort, 0, Ingest::forwarded, 1, 1000 }, { owner, 1, Ingest::notOwner, 0, 1001 } },
          { 0, 0 } },
        { "another address waits out the lease, not the owner timeout",
          { { owner, 0, Ingest::forwarded }, { other, 0, Ingest::notOwner, 1, 5000 }, { other, 0, Ingest::notOwner, 1, 9999 },
            { other, 0, Ingest::forwarded, 1, 10000 }, { owner, 1, Ingest::notOwner, 0, 10001 } },
          { 0, 0 } },
        { "late packets do not keep a silent owner's claim",
          { { owner, 10, Ingest::forwarded }, { owner, 3, Ingest::late, 0, 6000 }, { owner, 4, Ingest::late, 0, 9999 },
            { other, 0, Ingest::forwarded, 1, 10000 } },
          { 10, 0 }, 0, 2 },
        { "the owner restarts at sequence 0",
          { { owner, 0, Ingest::forwarded }, { owner, 1, Ingest::forwarded }, { owner, 2, Ingest::forwarded },
            { owner, 0, Ingest::forwarded, 1 }, { owner, 1, Ingest::forwarded, 1 } },
          { 0, 1, 2, 0, 1 } },
        { "a late copy of the first packet does not restart the stream (0, 1, 1, 0, 5)",
          { { owner, 0, Ingest::forwarded }, { owner, 1, Ingest::forwarded }, { owner, 1, Ingest::late },
            { owner, 0, Ingest::late }, { owner, 5, Ingest::forwarded } },
          { 0, 1, 5 }, 3, 2 },
        { "a restart that repeats the first packet's bytes after a pause is a restart",
          { { owner, 0, Ingest::forwarded }, { owner, 1, Ingest::forwarded }, { owner, 0, Ingest::forwarded, 0, 2000 } },
          { 0, 1, 0 } },
        { "a gap is counted and the stream goes on",
          { { owner, 0, Ingest::forwarded }, { owner, 3, Ingest::forwarded }, { owner, 4, Ingest::forwarded } },
          { 0, 3, 4 }, 2 },
        { "a late packet is dropped and counted once",
          { { owner, 10, Ingest::forwarded }, { owner, 11, Ingest::forwarded }, { owner, 7, Ingest::late },
            { owner, 12, Ingest::forwarded } },
          { 10, 11, 12 }, 0, 1 },
    };

    RelayConfig config;
    config.ownerGrace = std::chrono::milliseconds (1000);
    config.ownerTimeout = std::chrono::milliseconds (5000);
    config.ownerLease = std::chrono::milliseconds (10000);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Fixture fixture (config);
        const auto listener = fixture.listen ("r");

        for (const auto& packet : c.packets)
        {
            const auto at = std::chrono::milliseconds (packet.atMs);
            fixture.sweep (at);
            EXPECT_EQ (fixture.send (packet.from, "r", packet.sequence, packet.take, 48000, at), packet.expected)
                << packet.from << " sequence " << packet.sequence << " at " << packet.atMs << " ms";
        }

        EXPECT_EQ (listener->sequences, c.delivered);
        EXPECT_EQ (fixture.figures ("r").gaps, c.gaps);
        EXPECT_EQ (fixture.figures ("r").late, c.late);
        EXPECT_EQ (fixture.metrics.sequenceGaps, c.gaps);
    }
}

TEST (RoomRules, RefusesCodesRatesAndRoomsBeyondTheLimits)
{
    RelayConfig config;
    config.maxRooms = 4;
    config.maxRoomsPerSender = 2;
    Fixture fixture (config);

    EXPECT_EQ (fixture.send ("10.0.1.1", std::string (maxRoomCodeLength, 'a'), 0), Ingest::forwarded);
    EXPECT_EQ (fixture.send ("10.0.1.1", std::string (maxRoomCodeLength + 1, 'a'), 0), Ingest::roomTooLong);
    EXPECT_EQ (fixture.send ("10.0.2.1", "slow", 0, 0, 2999), Ingest::rateUnplayable);
    EXPECT_EQ (fixture.send ("10.0.2.1", "slow", 0, 0, orra::protocol::minPlayableSampleRate), Ingest::forwarded);

    EXPECT_EQ (fixture.send ("10.0.1.1", "two", 0), Ingest::forwarded);
    EXPECT_EQ (fixture.send ("10.0.1.1", "three", 0), Ingest::senderRoomLimit) << "one address, two rooms at most";
    EXPECT_EQ (fixture.send ("10.0.1.200", "three", 0), Ingest::senderRoomLimit) << "nor its neighbours in the /24";
    EXPECT_EQ (fixture.send ("10.0.3.1", "three", 0), Ingest::forwarded);
    EXPECT_EQ (fixture.send ("10.0.4.1", "five", 0), Ingest::roomLimit) << "four rooms in all";
    EXPECT_EQ (fixture.rooms.roomCount(), 4u);
}

// A backlog read all at once is a stream's, not a flood: a sender catching
// up after its network or its reader stalled, or this relay's own loop held
// up while the datagrams waited in its socket. Two seconds of it at 48 kHz
// are taken whole; a flood beyond them is held to the stream's allowance.
TEST (RoomRules, TakesTwoSecondsOfBacklogAtOnceAndHoldsAFloodToItsAllowance)
{
    Fixture fixture;
    const int twoSeconds = 2 * 48000 / orra::protocol::framesPerPacket;
    for (int sequence = 0; sequence < twoSeconds; ++sequence)
        ASSERT_EQ (fixture.send ("10.0.1.1", "backlog", sequence), Ingest::forwarded) << "packet " << sequence;
    int refused = 0;
    for (int sequence = twoSeconds; sequence < 2 * twoSeconds; ++sequence)
        refused += fixture.send ("10.0.1.1", "backlog", sequence) == Ingest::packetRate ? 1 : 0;
    EXPECT_GE (refused, twoSeconds - 10);
}

// Listeners who wait in made-up rooms cannot take the places streams need;
// when streams fill them, a silent room nobody hears makes way for a new one.
TEST (RoomRules, WaitingListenersAndSilentStreamsCannotLockStreamsOut)
{
    RelayConfig config;
    config.maxRooms = 3;
    config.maxWaitingRooms = 5;
    config.maxWaitingRoomsPerAddress = 2;
    config.maxShareOfOneNetwork = 1.0; // every listener here is in 192.0.2.0/24
    config.ownerTimeout = std::chrono::milliseconds (5000);
    Fixture fixture (config);
    const auto sink = [] { return std::make_shared<FakeSink>(); };

    for (int address = 1; address <= 4; ++address)
        for (int room = 0; room < 3; ++room)
        {
            const auto client = "192.0.2." + std::to_string (address);
            const auto code = "made-up-" + std::to_string (address) + "-" + std::to_string (room);
            // Five waiting rooms in all, two per address.
            const auto expected = address * 2 + room > 6 ? Join::roomLimit : room == 2 ? Join::waitingRoomLimit : Join::joined;
            EXPECT_EQ (fixture.rooms.join (code, client, sink()), expected) << client << " into " << code;
        }
    EXPECT_EQ (fixture.rooms.join ("made-up-1-0", "192.0.2.9", sink()), Join::joined) << "a waiting room's others may join it";

    // Every stream still finds a room, waiting listeners or not.
    EXPECT_EQ (fixture.send ("10.0.1.1", "made-up-1-0", 0), Ingest::forwarded);
    EXPECT_EQ (fixture.send ("10.0.2.1", "live", 0), Ingest::forwarded);
    EXPECT_EQ (fixture.send ("10.0.3.1", "quiet", 0), Ingest::forwarded);
    EXPECT_EQ (fixture.send ("10.0.4.1", "fourth", 0, 0, 48000, std::chrono::milliseconds (100)), Ingest::roomLimit);
    EXPECT_EQ (fixture.rooms.join ("made-up-4-0", "192.0.2.4", sink()), Join::joined) << "a room with a stream no longer counts as waiting";

    // After the owner timeout the silent room nobody hears goes first, then
    // the silent one whose listeners only wait; the one still streaming stays.
    const auto later = std::chrono::milliseconds (5000);
    for (int ms = 5; ms <= 5000; ms += 5)
        fixture.send ("10.0.2.1", "live", ms / 5, 0, 48000, std::chrono::milliseconds (ms));
    fixture.sweep (later); // lists the rooms that may make way, as the relay does four times a second
    EXPECT_EQ (fixture.send ("10.0.4.1", "fourth", 0, 0, 48000, later), Ingest::forwarded);
    const auto codes = fixture.rooms.allStats();
    EXPECT_FALSE (std::any_of (codes.begin(), codes.end(), [] (const auto& room) { return room.first == "quiet"; }));
    EXPECT_EQ (fixture.send ("10.0.5.1", "fifth", 0, 0, 48000, later), Ingest::forwarded);
    EXPECT_EQ (fixture.figures ("made-up-1-0").listeners, 2u) << "its listeners wait on";
    EXPECT_EQ (fixture.send ("10.0.6.1", "sixth", 0, 0, 48000, later), Ingest::roomLimit) << "every room streams";
    EXPECT_EQ (fixture.rooms.streamingRoomCount(), 3u);
}

// Made-up rooms, each opened by one datagram and then held by one idle
// listener, fill every stream place. Once their owners fall quiet a real
// producer still gets a place and is heard whole; the quiet owners keep
// their codes for the lease, not their places, and their listeners wait on.
TEST (RoomRules, ListenersWhoOnlyWaitHoldNoStreamPlace)
{
    RelayConfig config;
    config.maxRooms = 6;
    Fixture fixture (config);
    const auto at = [] (int ms) { return std::chrono::milliseconds (ms); };

    std::vector<std::shared_ptr<FakeSink>> idle;
    for (int room = 0; room < 7; ++room)
    {
        const auto from = "10.0." + std::to_string (1 + room % 3) + "." + std::to_string (1 + room);
        const auto code = "held-" + std::to_string (room);
        EXPECT_EQ (fixture.send (from.c_str(), code, 0), room < 6 ? Ingest::forwarded : Ingest::roomLimit) << code;
        if (room < 6)
            idle.push_back (fixture.listen (code, "192.0.2." + std::to_string (1 + room)));
    }

    fixture.sweep (at (config.ownerTimeout.count()));
    const auto listener = fixture.listen ("real", "192.0.2.99");
    int64_t sequence = 0;
    for (int ms = config.ownerTimeout.count(); ms < config.ownerTimeout.count() + 2000; ms += 5, ++sequence)
    {
        EXPECT_EQ (fixture.send ("10.9.0.1", "real", sequence, 0, 48000, at (ms)), Ingest::forwarded) << "at " << ms << " ms";
        if (ms % 250 == 0)
            fixture.sweep (at (ms));
    }
    EXPECT_EQ (listener->sequences.size(), static_cast<std::size_t> (sequence));
    EXPECT_EQ (fixture.metrics.roomsEvicted["silent"], 1u);

    // The room that made way: its listener still waits there, nobody else
    // may feed its code, and its owner takes it back with a place another
    // quiet room gives up.
    int evicted = -1;
    for (int room = 0; room < 6; ++room)
        if (! fixture.rooms.holdsStreamPlace ("held-" + std::to_string (room)))
            evicted = room;
    ASSERT_GE (evicted, 0);
    const auto code = "held-" + std::to_string (evicted);
    EXPECT_TRUE (fixture.rooms.keepsForLocalSource (code)) << "its claim is kept across the cluster for the lease";
    const auto owner = "10.0." + std::to_string (1 + evicted % 3) + "." + std::to_string (1 + evicted);
    EXPECT_EQ (fixture.figures (code).listeners, 1u);
    EXPECT_FALSE (idle[evicted]->wentAway);
    EXPECT_EQ (fixture.send ("10.0.5.1", code, 0, 1, 48000, at (60000)), Ingest::notOwner);
    EXPECT_EQ (fixture.send (owner.c_str(), code, 1, 0, 48000, at (60000)), Ingest::forwarded);
    EXPECT_EQ (idle[evicted]->sequences.size(), 1u) << "its listener hears the owner again";
}

// The owners of evicted rooms are kept for their leases however many rooms
// a few networks churn through meanwhile: when the memory is full, the
// network with the most entries gives up its own oldest.
TEST (RoomRules, EvictedOwnersOutlastChurnFromAFewNetworks)
{
    const auto start = Clock::now();
    const auto at = [start] (int ms) { return start + std::chrono::milliseconds (ms); };
    EvictedOwners owners (8);
    owners.remember ("victim", endpoint ("203.0.113.7"), at (0));
    for (int churn = 0; churn < 1000; ++churn)
    {
        const auto from = "10.0." + std::to_string (churn % 3) + "." + std::to_string (churn % 250 + 1);
        owners.remember ("churn-" + std::to_string (churn), endpoint (from), at (churn + 1));
        ASSERT_LE (owners.size(), 8u);
    }
    ASSERT_NE (owners.find ("victim"), nullptr);
    EXPECT_EQ (owners.find ("victim")->endpoint, endpoint ("203.0.113.7"));
    EXPECT_NE (owners.find ("churn-999"), nullptr) << "the newest of each network stay";
    EXPECT_EQ (owners.find ("churn-0"), nullptr);

    owners.forgetSilentSince (at (500));
    EXPECT_EQ (owners.find ("victim"), nullptr) << "its lease ended";
    EXPECT_NE (owners.find ("churn-999"), nullptr);
    owners.forget ("churn-999");
    EXPECT_EQ (owners.find ("churn-999"), nullptr);
}

// Four networks each feed made-up rooms with one datagram a room a second,
// some with a listener of their own, until every room is taken. A real
// stream must still find a room, keep it, and be heard whole; the squatters
// churn among their own rooms.
TEST (RoomRules, TricklingRoomsMakeWayForARealStream)
{
    RelayConfig config;
    config.maxRooms = 8;
    Fixture fixture (config);
    std::vector<std::shared_ptr<FakeSink>> squatterEars;
    const auto squatter = [] (int network, int room)
    {
        return std::pair { "10.0." + std::to_string (network) + ".1", "squat-" + std::to_string (network) + "-" + std::to_string (room) };
    };

    std::shared_ptr<FakeSink> listener;
    int64_t realSequence = 0;
    std::vector<Ingest> realRefusals;
    for (int ms = 0; ms < 20000; ms += 5)
    {
        const auto at = std::chrono::milliseconds (ms);
        if (ms % 1000 == 0)
            for (int network = 1; network <= 4; ++network)
                for (int room = 0; room < 2; ++room)
                {
                    const auto [from, code] = squatter (network, room);
                    const auto result = fixture.send (from.c_str(), code, ms / 1000, 0, 48000, at);
                    if (ms == 0)
                    {
                        EXPECT_EQ (result, Ingest::forwarded) << code;
                        if (room == 0)
                            squatterEars.push_back (fixture.listen (code, "192.0.2." + std::to_string (network)));
                    }
                }
        if (ms == 2000)
            EXPECT_EQ (fixture.send ("10.9.0.1", "early", 0, 0, 48000, at), Ingest::roomLimit) << "full, and nothing judged yet";

        if (ms >= 10000)
        {
            if (! listener)
                listener = fixture.listen ("real", "192.0.2.99");
            // 200 packets a second: a 48 kHz stream and a little more.
            const auto result = fixture.send ("10.9.0.1", "real", realSequence++, 0, 48000, at);
            if (result != Ingest::forwarded)
                realRefusals.push_back (result);
        }
        if (ms % 250 == 0)
            fixture.sweep (at);
    }

    EXPECT_TRUE (realRefusals.empty()) << realRefusals.size() << " packets of the real stream refused, the first as "
                                       << toString (realRefusals.front());
    EXPECT_EQ (listener->sequences.size(), static_cast<std::size_t> (realSequence)) << "its listener hears every packet";
    EXPECT_EQ (fixture.rooms.streamingRoomCount(), config.maxRooms);
    EXPECT_GE (fixture.metrics.roomsEvicted["trickle"], 1u);
    EXPECT_EQ (fixture.metrics.roomsEvicted["silent"], 0u);
}

// When the rooms are full a silent room nobody hears makes way, but its code
// stays its owner's for the rest of the lease: nobody else takes it over by
// waiting for the eviction (at 5 s instead of the lease).
TEST (RoomRules, ARoomThatMadeWayStaysItsOwnersForTheLease)
{
    RelayConfig config;
    config.maxRooms = 2;
    Fixture fixture (config);
    const auto at = [] (int ms) { return std::chrono::milliseconds (ms); };

    ASSERT_EQ (fixture.send ("10.0.1.1", "producer", 0), Ingest::forwarded);
    ASSERT_EQ (fixture.send ("10.0.2.1", "other", 0), Ingest::forwarded);
    fixture.sweep (at (6000));
    ASSERT_EQ (fixture.send ("10.0.3.1", "newcomer", 0, 0, 48000, at (6000)), Ingest::forwarded) << "a silent room made way";
    ASSERT_EQ (fixture.rooms.roomCount(), 2u);

    const auto [evicted, kept] = fixture.figures ("producer").packets == 0 ? std::pair { "producer", "other" } : std::pair { "other", "producer" };
    const auto evictedOwner = std::string (evicted) == "producer" ? "10.0.1.1" : "10.0.2.1";
    fixture.sweep (at (7000));
    EXPECT_EQ (fixture.send ("10.0.3.1", evicted, 0, 1, 48000, at (7000)), Ingest::notOwner) << "the attacker's claim on the evicted code";
    EXPECT_EQ (fixture.send ("10.0.3.2", evicted, 0, 1, 48000, at (60000)), Ingest::notOwner) << "nor later in the lease";
    EXPECT_EQ (fixture.send (evictedOwner, evicted, 5, 0, 48000, at (60000)), Ingest::forwarded) << "its owner comes back: " << kept
                                                                                                     << " makes way now";
    const auto lapsed = at (60000) + fixture.config.ownerLease;
    fixture.sweep (lapsed);
    EXPECT_EQ (fixture.send ("10.0.3.2", evicted, 0, 1, 48000, lapsed), Ingest::forwarded) << "once the lease ends the code is anyone's";
}

// Client keys are cheap inside one network: an IPv6 /48 holds 65,536 /64s,
// an IPv4 /24 256 addresses. One network takes at most its share of a room's
// places, of the waiting rooms and of the connections, in either family; an
// address that carries an IPv4 one counts as that address.
TEST (RoomRules, OneNetworkTakesOnlyItsShareOfEveryLimit)
{
    const auto key = [] (const char* text) { return clientKey (boost::asio::ip::make_address (text)); };
    struct KeyCase
    {
        const char* address;
        const char* client;
        const char* sender;
        const char* network;
    };
    for (const auto& c : std::initializer_list<KeyCase> {
             { "198.51.100.7", "198.51.100.7", "198.51.100.0/24", "198.51.100.0/24" },
             { "::ffff:198.51.100.7", "198.51.100.7", "198.51.100.0/24", "198.51.100.0/24" },
             { "2002:c633:6407::1", "198.51.100.7", "198.51.100.0/24", "198.51.100.0/24" },           // 6to4
             { "2001:0:4136:e378:8000:63bf:39cc:9bf8", "198.51.100.7", "198.51.100.0/24", "198.51.100.0/24" }, // Teredo
             { "2001:db8:7:42:1:2:3:4", "2001:db8:7:42::/64", "2001:db8:7:42::/64", "2001:db8:7::/48" } })
    {
        EXPECT_EQ (key (c.address), c.client) << c.address;
        EXPECT_EQ (senderKey (boost::asio::ip::make_address (c.address)), c.sender) << c.address;
        EXPECT_EQ (networkKey (key (c.address)), c.network) << c.address;
    }

    struct Case
    {
        const char* family;
        std::function<std::string (int)> inNetwork; // the i-th client key of one network
        std::string outsider;
    };
    for (const auto& c : std::initializer_list<Case> {
             { "IPv4 /24", [] (int i) { return "198.51.100." + std::to_string (i); }, "198.51.101.1" },
             { "IPv6 /48", [] (int i) { return "2001:db8:7:" + std::to_string (i) + "::/64"; }, "2001:db8:8::/64" } })
    {
        SCOPED_TRACE (c.family);
        RelayConfig config;
        config.maxListenersPerRoom = 8;
        config.maxWaitingRooms = 8;
        config.maxShareOfOneNetwork = 0.25; // two of each
        Fixture fixture (config);
        ASSERT_EQ (fixture.send ("10.0.0.1", "room", 0), Ingest::forwarded);

        const auto sink = [] { return std::make_shared<FakeSink>(); };
        EXPECT_EQ (fixture.rooms.join ("room", c.inNetwork (1), sink()), Join::joined);
        EXPECT_EQ (fixture.rooms.reserve ("room", c.inNetwork (2)), Join::joined) << "a place held for an upgrade counts";
        EXPECT_EQ (fixture.rooms.join ("room", c.inNetwork (3), sink()), Join::networkLimit);
        EXPECT_EQ (fixture.rooms.join ("room", c.outsider, sink()), Join::joined);
        fixture.rooms.cancelReservation ("room", c.inNetwork (2));
        EXPECT_EQ (fixture.rooms.join ("room", c.inNetwork (3), sink()), Join::joined) << "a place given back is free again";

        EXPECT_EQ (fixture.rooms.join ("waiting-1", c.inNetwork (4), sink()), Join::joined);
        EXPECT_EQ (fixture.rooms.join ("waiting-2", c.inNetwork (5), sink()), Join::joined);
        EXPECT_EQ (fixture.rooms.join ("waiting-3", c.inNetwork (6), sink()), Join::networkLimit);
        EXPECT_EQ (fixture.rooms.join ("waiting-3", c.outsider, sink()), Join::joined);

        ConnectionLimiter connections (128, 8, shareOfOneNetwork (8, config.maxShareOfOneNetwork));
        auto verdict = ConnectionLimiter::Verdict::accepted;
        const auto first = connections.tryOpen (c.inNetwork (1), verdict);
        auto second = connections.tryOpen (c.inNetwork (2), verdict);
        EXPECT_FALSE (connections.tryOpen (c.inNetwork (3), verdict));
        EXPECT_EQ (verdict, ConnectionLimiter::Verdict::networkLimit);
        EXPECT_TRUE (connections.tryOpen (c.outsider, verdict));
        EXPECT_TRUE (connections.tryOpen (c.inNetwork (3), verdict, false)) << "a trusted proxy's clients: only the total";
        second = {};
        EXPECT_TRUE (connections.tryOpen (c.inNetwork (3), verdict)) << "a connection that ends gives its place back";
    }
}

// Other nodes' feeds own rooms as [::]:<node>, one sender per node. Two
// nodes feeding one room (one misled by a slow store into serving a local
// source) are two senders: the room stays the first one's, and a packet with
// a sequence far ahead from the other does not make the real stream late.
// A datagram from such an address (a dual-stack socket can be sent one)
// feeds and opens nothing.
TEST (RoomRules, EachNodesFeedIsItsOwnSenderAndNoSourcePosesAsOne)
{
    using Origin = RoomDirectory::Origin;
    Fixture fixture;
    const auto nodeA = RoomDirectory::clusterFeed (1);
    const auto nodeB = RoomDirectory::clusterFeed (2);
    const auto listener = fixture.listen ("fed");
    ASSERT_EQ (fixture.sendFrom (nodeA, "fed", 0, Origin::cluster), Ingest::forwarded);
    EXPECT_EQ (fixture.sendFrom (nodeB, "fed", int64_t (1) << 50, Origin::cluster, 1), Ingest::notOwner) << "another node's feed";
    ASSERT_EQ (fixture.sendFrom (nodeA, "fed", 1, Origin::cluster), Ingest::forwarded) << "the real stream goes on";

    for (const auto& poser : { RoomDirectory::clusterFeed (0), nodeA, nodeB })
    {
        EXPECT_EQ (fixture.sendFrom (poser, "fed", 2, Origin::source, 1), Ingest::notOwner);
        EXPECT_EQ (fixture.sendFrom (poser, "fresh", 0, Origin::source), Ingest::notOwner);
        EXPECT_EQ (fixture.rooms.admits (orra::protocol::parsePacket (orra::protocol::encodePacket ("fresh", 0, 48000, std::vector<float> (orra::protocol::samplesPerPacket))).packet,
                                         poser, fixture.start),
                   Ingest::notOwner);
    }
    EXPECT_EQ (listener->sequences, (std::vector<int64_t> { 0, 1 }));

    // Once the first node's feed has been silent for the owner timeout, the other may feed it.
    EXPECT_EQ (fixture.sendFrom (nodeB, "fed", 0, Origin::cluster, 1, 48000, fixture.config.ownerTimeout), Ingest::forwarded);
}

// A stream whose rate flips with every packet tells its listeners once a
// second at most, not once a packet: each hello goes to every listener. The
// last rate is told all the same.
TEST (RoomRules, RateFlipsAreToldOnceASecondAtMost)
{
    Fixture fixture;
    const auto listener = fixture.listen ("flip");
    int32_t rate = 48000;
    for (int ms = 0; ms < 2000; ms += 5)
    {
        rate = rate == 48000 ? 44100 : 48000;
        fixture.send ("10.0.1.1", "flip", ms / 5, 0, rate, std::chrono::milliseconds (ms));
        if (ms % 250 == 0)
            fixture.sweep (std::chrono::milliseconds (ms));
    }
    EXPECT_LE (listener->hellos.size(), 3u) << "the first, and one a second";
    EXPECT_GE (listener->hellos.size(), 2u);
    fixture.sweep (std::chrono::milliseconds (3000));
    EXPECT_EQ (nlohmann::json::parse (listener->hellos.back())["sampleRate"], rate);
    EXPECT_EQ (listener->sequences.size(), 400u) << "every packet delivered meanwhile";
}

TEST (RoomRules, SaysWhenTheStreamGoesIdleAndForgetsRoomsNobodyUses)
{
    Fixture fixture (withOwnerTimeout (std::chrono::milliseconds (5000)));
    const auto listener = fixture.listen ("heard");
    ASSERT_EQ (fixture.send ("10.0.0.1", "heard", 0), Ingest::forwarded);
    ASSERT_EQ (fixture.send ("10.0.0.2", "unheard", 0), Ingest::forwarded);
    ASSERT_EQ (listener->hellos.size(), 1u);
    EXPECT_NE (listener->hellos.back().find ("\"live\":true"), std::string::npos);

    fixture.sweep (fixture.config.streamIdleAfter);
    ASSERT_EQ (listener->hellos.size(), 2u);
    EXPECT_NE (listener->hellos.back().find ("\"live\":false"), std::string::npos);
    EXPECT_EQ (fixture.rooms.roomCount(), 2u) << "owners still hold their rooms";

    // Once the owners' leases lapse, the room nobody listens to is gone and
    // its code is free for anyone; the other stays for its listener.
    fixture.sweep (fixture.config.ownerLease);
    EXPECT_EQ (fixture.rooms.roomCount(), 1u);
    EXPECT_EQ (fixture.rooms.allStats().front().first, "heard");

    fixture.rooms.leave ("heard", "192.0.2.1", listener.get());
    fixture.sweep (fixture.config.ownerLease);
    EXPECT_EQ (fixture.rooms.roomCount(), 0u);
    EXPECT_EQ (fixture.rooms.listenerCount(), 0u);
}

// A listener that leaves, or is dropped, while a packet is handed out must
// not disturb the delivery to the others nor be destroyed mid-call.
TEST (RoomRules, AListenerLeavingDuringDeliveryDisturbsNoOne)
{
    for (const std::size_t leaver : { 0u, 1u, 2u })
    {
        SCOPED_TRACE ("the listener leaving is number " + std::to_string (leaver) + " of 3");
        Fixture fixture;
        std::vector<std::shared_ptr<FakeSink>> listeners;
        for (int i = 0; i < 3; ++i)
            listeners.push_back (fixture.listen ("r", "192.0.2." + std::to_string (i)));

        // The room holds the only reference to the leaver from here on.
        std::weak_ptr<FakeSink> weakLeaver = listeners[leaver];
        auto* const leaverRaw = listeners[leaver].get();
        leaverRaw->duringDelivery = [&fixture, leaverRaw, client = "192.0.2." + std::to_string (leaver)]
        {
            fixture.rooms.leave ("r", client, leaverRaw);
            // Still alive: its own call has not returned yet.
            leaverRaw->sequences.push_back (-1);
        };
        listeners[leaver].reset();

        ASSERT_EQ (fixture.send ("10.0.0.1", "r", 0), Ingest::forwarded);
        EXPECT_TRUE (weakLeaver.expired()) << "released once the delivery is over";
        ASSERT_EQ (fixture.send ("10.0.0.1", "r", 1), Ingest::forwarded);

        for (std::size_t i = 0; i < listeners.size(); ++i)
            if (i != leaver)
                EXPECT_EQ (listeners[i]->sequences, (std::vector<int64_t> { 0, 1 })) << "listener " << i;

        EXPECT_EQ (fixture.rooms.listenerCount(), 2u);
        EXPECT_EQ (fixture.figures ("r").listeners, 2u);
    }
}

TEST (RoomRules, GoingAwayReachesEveryListener)
{
    Fixture fixture;
    const auto a = fixture.listen ("a");
    const auto b = fixture.listen ("b");
    fixture.rooms.goAwayAll();
    fixture.loops.runAll();
    EXPECT_TRUE (a->wentAway && b->wentAway);
}

TEST (RoomLoops, EachLoopGetsAPacketOnceAndDeliversItToItsOwnListenersInOrder)
{
    Fixture fixture ({}, 3);
    auto& loops = fixture.loops;

    std::vector<std::shared_ptr<FakeSink>> listeners;
    for (const std::size_t loop : { 0, 2, 2, 2 })
    {
        auto sink = std::make_shared<FakeSink>();
        sink->onLoop = loop;
        ASSERT_EQ (fixture.rooms.join ("r", "192.0.2.1", sink), Join::joined);
        EXPECT_TRUE (sink->hellos.empty()) << "told on its own loop, not from the rooms' one";
        listeners.push_back (sink);
    }
    loops.runAll();

    const auto ingest = [&fixture] (int64_t sequence)
    {
        const auto datagram = std::make_shared<const std::vector<std::uint8_t>> (
            orra::protocol::encodePacket ("r", sequence, 48000, std::vector<float> (orra::protocol::samplesPerPacket)));
        return fixture.rooms.ingest (orra::protocol::parsePacket (*datagram).packet, endpoint ("10.0.0.1"), datagram, fixture.start);
    };
    ASSERT_EQ (ingest (0), Ingest::forwarded);
    // The stream going live and the packet each go once to each loop with listeners, the hello first.
    EXPECT_EQ (loops.queues[0].size(), 2u);
    EXPECT_EQ (loops.queues[1].size(), 0u);
    EXPECT_EQ (loops.queues[2].size(), 2u);
    ASSERT_EQ (ingest (1), Ingest::forwarded);
    EXPECT_EQ (loops.queues[2].size(), 3u);

    // One leaves between the packets: it gets none of what is posted after.
    fixture.rooms.leave ("r", "192.0.2.1", listeners[1].get());
    ASSERT_EQ (ingest (2), Ingest::forwarded);
    loops.runAll();

    EXPECT_EQ (listeners[0]->sequences, (std::vector<int64_t> { 0, 1, 2 }));
    EXPECT_EQ (listeners[1]->sequences, (std::vector<int64_t> { 0, 1 }));
    EXPECT_EQ (listeners[2]->sequences, (std::vector<int64_t> { 0, 1, 2 }));
    EXPECT_EQ (listeners[3]->sequences, (std::vector<int64_t> { 0, 1, 2 }));
    for (const auto& listener : listeners)
        EXPECT_EQ (listener->hellos.size(), 2u) << "on joining, and when the stream went live";

    // Gone from every list once the last listener leaves: the lists hold sessions.
    const std::weak_ptr<FakeSink> last = listeners[3];
    for (const auto& listener : listeners)
        fixture.rooms.leave ("r", "192.0.2.1", listener.get());
    listeners.clear();
    loops.runAll();
    EXPECT_TRUE (last.expired()) << "once the work already posted is done";
}

// Joins, leaves, tier changes and Listen or Stop update the snapshots where the listener is;
// whatever their order, what each loop and tier reaches is what snapshots
// made afresh from the listeners would reach, and a snapshot already handed
// out never changes.
TEST (RoomLoops, SnapshotsUpdatedListenerByListenerMatchOnesMadeAfresh)
{
    QueuedLoops loops (3);
    FanOut updated (loops);
    std::vector<FanOut::Member> members;
    std::vector<std::shared_ptr<FakeSink>> sinks;
    for (std::size_t i = 0; i < 12; ++i)
    {
        sinks.push_back (std::make_shared<FakeSink>());
        sinks.back()->onLoop = i % 3;
    }
    const auto asSets = [] (const FanOut::Snapshots& snapshots)
    {
        std::vector<std::multiset<const ListenerSink*>> sets;
        for (const auto* perLoop : { &snapshots.byTier[0], &snapshots.byTier[1], &snapshots.byTier[2], &snapshots.everyone })
            for (const auto& list : *perLoop)
            {
                auto& set = sets.emplace_back();
                for (const auto& sink : list ? *list : std::vector<std::shared_ptr<ListenerSink>>())
                    set.insert (sink.get());
            }
        return sets;
    };

    std::mt19937 random (7);
    for (int step = 0; step < 400; ++step)
    {
        const auto before = updated.snapshots (members); // taken, as a delivery would
        const auto beforeSets = asSets (*before);
        auto& sink = sinks[random() % sinks.size()];
        const auto found = std::find_if (members.begin(), members.end(), [&] (const auto& m) { return m.sink == sink; });
        const auto tier = allTiers[random() % tierCount];
        if (found == members.end())
        {
            members.push_back ({ sink, tier, random() % 2 == 0 });
            updated.joined (members.back());
        }
        else if (const auto choice = random() % 3; choice == 0)
        {
            updated.left (*found);
            members.erase (found);
        }
        else if (choice == 1)
        {
            found->hearing = ! found->hearing;
            updated.hearingChanged (*found);
        }
        else
        {
            if (found->hearing) // a room moves only what is heard in the snapshots
                updated.moved (sink, found->tier, tier);
            found->tier = tier;
        }
        FanOut afresh (loops);
        ASSERT_EQ (asSets (*updated.snapshots (members)), asSets (*afresh.snapshots (members))) << "after step " << step;
        ASSERT_EQ (asSets (*before), beforeSets) << "a snapshot handed out changed at step " << step;
    }
}

// A place held for an upgrade counts against the limits until it becomes a
// listener or is given back.
TEST (RoomRules, AReservedPlaceCountsUntilItJoinsOrIsGivenBack)
{
    RelayConfig config;
    config.maxListenersPerRoom = 2;
    config.maxListenersPerAddress = 2;
    config.maxShareOfOneNetwork = 1.0; // every listener here is in 192.0.2.0/24
    Fixture fixture (config);

    EXPECT_EQ (fixture.rooms.reserve ("r", "192.0.2.1"), Join::joined);
    EXPECT_EQ (fixture.rooms.reserve ("r", "192.0.2.2"), Join::joined);
    EXPECT_EQ (fixture.rooms.reserve ("r", "192.0.2.3"), Join::roomFull) << "both places are held";
    EXPECT_EQ (fixture.rooms.reserve ("s", "192.0.2.1"), Join::joined);
    EXPECT_EQ (fixture.rooms.reserve ("t", "192.0.2.1"), Join::addressLimit) << "held places count per address too";

    fixture.rooms.cancelReservation ("r", "192.0.2.2");
    EXPECT_EQ (fixture.rooms.join ("r", "192.0.2.1", std::make_shared<FakeSink>(), Tier::original, true), Join::joined);
    EXPECT_EQ (fixture.rooms.join ("r", "192.0.2.3", std::make_shared<FakeSink>()), Join::joined) << "the given-back place";
    EXPECT_EQ (fixture.rooms.reserve ("r", "192.0.2.4"), Join::roomFull);
    EXPECT_EQ (fixture.rooms.listenerCount(), 2u);
}

// An encoding loop that falls behind holds a bounded backlog per room: the
// packets beyond it are dropped and counted, and once the loop catches up the
// tier encodes again.
TEST (RoomLoops, AnEncodingLoopBehindHoldsABoundedBacklog)
{
    Fixture fixture ({}, 2);
    const auto listener = fixture.listen ("busy", "192.0.2.1", Tier::low);
    const auto packet = [] (int64_t sequence)
    {
        std::vector<float> samples (orra::protocol::samplesPerPacket, 0.25f);
        return std::make_shared<const std::vector<std::uint8_t>> (orra::protocol::encodePacket ("busy", sequence, 48000, samples));
    };
    constexpr std::size_t sent = RoomTiers::maxPacketsWaiting + 100;
    for (std::size_t sequence = 0; sequence < sent; ++sequence)
    {
        const auto datagram = packet (static_cast<int64_t> (sequence));
        // Spaced as a stream is, so the packet rate allows them; the loops do not run.
        const auto at = fixture.start + std::chrono::microseconds (5333 * static_cast<int64_t> (sequence));
        fixture.rooms.ingest (orra::protocol::parsePacket (*datagram).packet, endpoint ("10.0.1.1"), datagram, at);
    }
    EXPECT_LE (fixture.loops.queues[1].size(), RoomTiers::maxPacketsWaiting + 1);
    EXPECT_EQ (fixture.metrics.encoderPacketsDropped, sent - RoomTiers::maxPacketsWaiting);

    fixture.loops.runAll();
    EXPECT_FALSE (listener->sequences.empty()) << "what was encoded reaches the listener";
    const auto dropped = fixture.metrics.encoderPacketsDropped.load();
    fixture.send ("10.0.1.1", "busy", static_cast<int64_t> (sent), 0, 48000, std::chrono::seconds (2));
    EXPECT_EQ (fixture.metrics.encoderPacketsDropped, dropped) << "caught up, it takes packets again";
}

// Below 24 kHz one packet often completes two Opus frames. When the tier's
// last listener is dropped as too slow while the first of them is handed
// out, the tier's encoder goes, and the second frame must still be there
// to hand out (AddressSanitizer sees it when it is not).
TEST (RoomRules, TheLastTierListenerDroppedMidDeliveryLeavesTheFramesWhole)
{
    // Which frame the listener is dropped on: one of the first few is the
    // first of a packet's two.
    for (int dropOnFrame = 1; dropOnFrame <= 6; ++dropOnFrame)
    {
        SCOPED_TRACE ("dropped on Opus frame " + std::to_string (dropOnFrame));
        Fixture fixture (withIdleEncoderKeep ({}));
        const auto original = fixture.listen ("r", "192.0.2.2");
        auto slow = fixture.listen ("r", "192.0.2.1", Tier::low);
        auto* const slowRaw = slow.get();
        int frames = 0;
        bool dropped = false; // and from then on ignores what still comes, as a closed session does
        slowRaw->duringDelivery = [&fixture, slowRaw, &frames, &dropped, dropOnFrame]
        {
            if (! dropped && ++frames == dropOnFrame)
            {
                fixture.rooms.leave ("r", "192.0.2.1", slowRaw);
                dropped = true;
            }
        };
        slow.reset();

        for (int64_t sequence = 0; sequence < 8; ++sequence)
            ASSERT_EQ (fixture.send ("10.0.0.1", "r", sequence, 0, 16000), Ingest::forwarded);

        EXPECT_EQ (frames, dropOnFrame) << "nothing after the drop";
        EXPECT_EQ (fixture.rooms.encoderCount(), 0u) << "the tier's encoder goes with its last listener";
        EXPECT_EQ (original->sequences.size(), 8u) << "the original's listener hears every packet";
    }
}

namespace
{
namespace messages = orra::relay::listenerProtocol;

messages::ListenerReport reportOf (const char* id, messages::ListenerState state, std::uint32_t glitches, const char* name = "")
{
    return { .id = id, .state = state, .delayMs = 90, .glitches = glitches, .engine = messages::Engine::webkit, .name = name };
}

// The room summaries a listener was sent, oldest first.
std::vector<nlohmann::json> summariesOf (const FakeSink& sink)
{
    std::vector<nlohmann::json> summaries;
    for (const auto& text : sink.tierMessages)
        if (auto json = nlohmann::json::parse (text); json["type"] == "room")
            summaries.push_back (std::move (json));
    return summaries;
}

std::vector<std::string> rowsOf (const nlohmann::json& summary)
{
    std::vector<std::string> rows;
    for (const auto& row : summary["listeners"])
        rows.push_back (row["name"].get<std::string>() + " " + row["state"].get<std::string>());
    return rows;
}
} // namespace

// Who hears the room, worst off first, as pages that show the view are told
// every couple of seconds; a dropped page shows as reconnecting until it is
// back, and nothing is kept of one that left.
TEST (RoomView, ListsTheWorstOffFirstSumsUpTheRestAndForgetsThoseWhoLeave)
{
    RelayConfig config;
    config.roomViewRows = 2;
    config.reconnectingAfterReporting = {}; // every page here has reported long enough
    Fixture fixture (config);
    using State = messages::ListenerState;
    const auto fine = fixture.listen ("v");
    const auto stalled = fixture.listen ("v", "192.0.2.2");
    const auto glitchy = fixture.listen ("v", "192.0.2.3");
    const auto producer = fixture.listen ("v", "192.0.2.4");
    fixture.rooms.report ("v", fine.get(), reportOf ("000000000000000a", State::playing, 0, "fine"));
    fixture.rooms.report ("v", stalled.get(), reportOf ("000000000000000b", State::buffering, 5, "stalled"));
    fixture.rooms.report ("v", glitchy.get(), reportOf ("000000000000000c", State::playing, 3, "glitchy"));
    fixture.rooms.report ("v", producer.get(), reportOf ("000000000000000d", State::idle, 0, "producer"));

    fixture.rooms.setViewing ("v", producer.get(), true);
    fixture.loops.runAll();
    auto seen = summariesOf (*producer);
    ASSERT_EQ (seen.size(), 1u) << "the latest summary at once";
    EXPECT_EQ (rowsOf (seen.back()), (std::vector<std::string> { "stalled buffering", "glitchy playing" }));
    EXPECT_EQ (seen.back()["connected"], 4);
    EXPECT_EQ (seen.back()["listening"], 3);
    EXPECT_EQ (seen.back()["others"]["count"], 2);
    EXPECT_EQ (seen.back()["others"]["playing"], 1);
    EXPECT_EQ (seen.back()["others"]["idle"], 1);
    EXPECT_TRUE (summariesOf (*fine).empty()) << "only pages that show the view get it";

    // The stalled page's connection breaks; the glitchy one closes.
    fixture.rooms.leave ("v", "192.0.2.2", stalled.get(), true);
    fixture.rooms.leave ("v", "192.0.2.3", glitchy.get(), false);
    fixture.sweep (fixture.config.roomViewInterval);
    seen = summariesOf (*producer);
    ASSERT_EQ (seen.size(), 2u);
    EXPECT_EQ (rowsOf (seen.back()), (std::vector<std::string> { "stalled reconnecting", "fine playing" }));
    EXPECT_EQ (seen.back()["connected"], 2);

    // Back on a new connection, its page takes its row back.
    const auto back = fixture.listen ("v", "192.0.2.2");
    fixture.rooms.report ("v", back.get(), reportOf ("000000000000000b", State::playing, 5, "stalled"));
    fixture.sweep (2 * fixture.config.roomViewInterval);
    EXPECT_EQ (rowsOf (summariesOf (*producer).back()), (std::vector<std::string> { "stalled playing", "fine playing" }));

    // A dropped page that never comes back is gone after the while.
    fixture.rooms.leave ("v", "192.0.2.2", back.get(), true);
    fixture.sweep (std::chrono::duration_cast<std::chrono::milliseconds> (fixture.config.reconnectingRowKeep) + std::chrono::seconds (30));
    EXPECT_EQ (rowsOf (summariesOf (*producer).back()), (std::vector<std::string> { "fine playing", "producer idle" }));

    // Closing the view stops the summaries.
    const auto before = summariesOf (*producer).size();
    fixture.rooms.setViewing ("v", producer.get(), false);
    fixture.sweep (std::chrono::minutes (2));
    EXPECT_EQ (summariesOf (*producer).size(), before);
    EXPECT_EQ (fixture.metrics.roomSummariesSent, before);
}

// A connection opened to report once and reset makes no reconnecting row,
// and one address holds only a few: they cannot push the real listeners out
// of the rows listed.
TEST (RoomView, OnlyPagesThatReportedForAWhileShowAsReconnectingAndFewPerAddress)
{
    RelayConfig config;
    config.roomViewRows = 10;
    Fixture fixture (config);
    using State = messages::ListenerState;
    const auto at = [&fixture] (std::chrono::milliseconds ms) { return fixture.start + ms; };
    const auto viewer = fixture.listen ("v", "192.0.2.1");
    fixture.rooms.report ("v", viewer.get(), reportOf ("00000000000000aa", State::playing, 0, "real"), at ({}));
    fixture.rooms.setViewing ("v", viewer.get(), true);

    const auto dropAfter = [&] (const char* id, const char* address, std::chrono::milliseconds reporting)
    {
        const auto page = fixture.listen ("v", address);
        fixture.rooms.report ("v", page.get(), reportOf (id, State::playing, 0, id), at ({}));
        fixture.rooms.leave ("v", address, page.get(), true, at (reporting));
    };
    const auto after = config.reconnectingAfterReporting;
    dropAfter ("0000000000000001", "198.51.100.1", after / 2);  // joined, reported, reset
    dropAfter ("0000000000000002", "198.51.100.2", after);      // a page that was listening
    for (const auto* id : { "0000000000000003", "0000000000000004", "0000000000000005", "0000000000000006", "0000000000000007" })
        dropAfter (id, "198.51.100.3", after);                  // one address, again and again

    fixture.sweep (after + config.roomViewInterval);
    const auto rows = rowsOf (summariesOf (*viewer).back());
    EXPECT_EQ (std::count (rows.begin(), rows.end(), "real playing"), 1);
    EXPECT_EQ (std::count (rows.begin(), rows.end(), "0000000000000001 reconnecting"), 0);
    EXPECT_EQ (std::count (rows.begin(), rows.end(), "0000000000000002 reconnecting"), 1);
    EXPECT_EQ (std::count_if (rows.begin(), rows.end(), [] (const std::string& row) { return row.ends_with (" reconnecting"); }),
               1 + static_cast<std::ptrdiff_t> (config.maxReconnectingRowsPerAddress));
}

// The stream's own figures: what the producer's upload lost, what came late
// and how unevenly it came, over the last minute.
TEST (RoomView, TellsHowTheProducersUploadArrives)
{
    Fixture fixture;
    const auto viewer = fixture.listen ("up");
    fixture.rooms.setViewing ("up", viewer.get(), true);
    const auto packetMs = [] (int64_t sequence) { return std::chrono::milliseconds (sequence * 256 * 1000 / 48000); };

    // Even for 100 packets, then in bursts of four (a host's 1024-frame
    // blocks), with two packets lost and one arriving late.
    for (int64_t sequence = 0; sequence < 100; ++sequence)
        ASSERT_EQ (fixture.send ("10.0.0.1", "up", sequence, 0, 48000, packetMs (sequence)), Ingest::forwarded);
    fixture.sweep (packetMs (100));
    const auto even = summariesOf (*viewer).back()["stream"];
    EXPECT_EQ (even["live"], true);
    EXPECT_EQ (even["sampleRate"], 48000);
    EXPECT_EQ (even["packets"], 100);
    EXPECT_LT (even["jitterMs"].get<double>(), 1.0) << "whole milliseconds only";

    for (int64_t sequence = 100; sequence < 200; ++sequence)
        if (sequence != 150 && sequence != 151)
            fixture.send ("10.0.0.1", "up", sequence, 0, 48000, packetMs (sequence / 4 * 4 + 4));
    EXPECT_EQ (fixture.send ("10.0.0.1", "up", 151, 0, 48000, packetMs (204)), Ingest::late);
    fixture.sweep (packetMs (100) + fixture.config.roomViewInterval);
    const auto bursty = summariesOf (*viewer).back()["stream"];
    EXPECT_EQ (bursty["packets"], 198);
    EXPECT_EQ (bursty["lost"], 2);
    EXPECT_EQ (bursty["late"], 1);
    EXPECT_GT (bursty["jitterMs"].get<double>(), 3.0);

    // A minute on, the window holds none of it.
    fixture.sweep (packetMs (210) + std::chrono::seconds (62));
    const auto later = summariesOf (*viewer).back()["stream"];
    EXPECT_EQ (later["live"], false);
    EXPECT_EQ (later["packets"], 0);
    EXPECT_EQ (later["lost"], 0);
}

TEST (RoomView, OffTheRelayTakesNoReportAndSendsNoSummary)
{
    RelayConfig config;
    config.roomView = false;
    Fixture fixture (config);
    const auto listener = fixture.listen ("off");
    fixture.rooms.report ("off", listener.get(), reportOf ("000000000000000a", messages::ListenerState::playing, 0, "x"));
    fixture.rooms.setViewing ("off", listener.get(), true);
    fixture.sweep (std::chrono::seconds (10));
    EXPECT_TRUE (summariesOf (*listener).empty());
    EXPECT_NE (fixture.rooms.helloFor ("off").find ("\"roomView\":false"), std::string::npos);
}
