// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "Log.h"
#include "Metrics.h"
#include "RelayConfig.h"
#include "Tiers.h"

#include <StreamPacket.h>

#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orra::relay
{
using Clock = std::chrono::steady_clock;
using SharedText = std::shared_ptr<const std::string>;

// One connected listener, as the rooms see it. A sink may leave its room, or
// be disconnected, from inside any of these calls.
class ListenerSink
{
public:
    virtual ~ListenerSink() = default;
    virtual void deliverPacket (const SharedBytes& datagram) = 0;
    virtual void deliverText (const SharedText& message) = 0;
    // The tier this listener is now on (it is told in a text message too).
    virtual void tierChanged (Tier) {}
    // The relay is shutting down: say goodbye, then close.
    virtual void goAway() = 0;
    // The event loop the listener runs on.
    virtual std::size_t loop() const { return 0; }
};

// The event loops listeners run on, when they are not the rooms' own.
class ListenerLoops
{
public:
    virtual ~ListenerLoops() = default;
    virtual std::size_t count() const = 0;
    // Runs work on that loop, after everything posted there before it.
    virtual void post (std::size_t loop, std::function<void()> work) = 0;
};

// Rooms, their owners and their listeners. Lives on one event loop, the
// control loop. Listeners on other loops are reached through ListenerLoops:
// a room's packet goes to each loop once, with the list of that loop's
// listeners for it, and every other call into a sink is posted to its loop.
// Without ListenerLoops, sinks are called directly.
//
// A room belongs to the address that feeds it: while it has sent within the
// owner timeout, packets for the room from any other address are refused.
// A room with neither an owner nor a listener is forgotten.
//
// Each listener is on one tier. A compressed tier of a room has one encoder
// while the tier has a listener there, however many, and none after the last
// one leaves or moves.
class RoomRegistry
{
public:
    using EncoderFactory = std::function<std::unique_ptr<TierEncoder> (Tier, const protocol::PacketView& firstPacket)>;

    RoomRegistry (const RelayConfig& config, Metrics& metrics, LogSink log = {}, EncoderFactory makeEncoder = makeOpusEncoder);

    // From now on sinks are called on their own loops; set before anyone joins.
    void reachListenersThrough (ListenerLoops& listenerLoops) { loops = &listenerLoops; }

    enum class IngestResult
    {
        forwarded,
        notOwner,
        roomLimit,
        senderRoomLimit,
        roomTooLong,
        rateUnplayable,
        late,
    };

    static const char* toString (IngestResult result);

    enum class Origin
    {
        source,  // a sender's datagram: its address owns the room
        cluster, // another relay node's: it checked the owner, and feeds any number of rooms
    };

    IngestResult ingest (const protocol::PacketView& packet,
                         const boost::asio::ip::address& sender,
                         const SharedBytes& datagram,
                         Clock::time_point now,
                         Origin origin = Origin::source);

    // Told when a room gets its first listener (true) and loses its last (false).
    void onListenersChanged (std::function<void (const std::string& room, bool listened)> handler)
    {
        listenedHandler = std::move (handler);
    }

    enum class JoinResult
    {
        joined,
        roomLimit,
        roomFull,
        addressLimit,
    };

    static const char* toString (JoinResult result);

    // Checks the limits without joining.
    JoinResult canJoin (const std::string& room, const std::string& address) const;
    // Checks the limits and holds a place until the WebSocket is open, so
    // that a refusal is answered in HTTP and a listener that was answered
    // 101 is not refused after it. Every reservation ends in a join that
    // names it, or in cancelReservation.
    JoinResult reserve (const std::string& room, const std::string& address);
    void cancelReservation (const std::string& room, const std::string& address);
    JoinResult join (const std::string& room, const std::string& address, const std::shared_ptr<ListenerSink>& listener,
                     Tier tier = Tier::original, bool reserved = false);
    void leave (const std::string& room, const std::string& address, const ListenerSink* listener);

    // Moves a listener to another tier and tells it so; a tier whose encoder
    // failed in this stream is refused (the listener is told and stays).
    void changeTier (const std::string& room, const ListenerSink* listener, Tier tier);

    // The JSON message a listener gets first, and again when the stream's format changes.
    std::string helloFor (const std::string& room) const;

    // {"type":"tier",...}: the tier a listener is now on, and why when the relay chose it.
    static std::string tierJson (Tier tier, const std::string& reason = {});

    // Encoders running, in all rooms.
    std::size_t encoderCount() const;
    std::array<std::size_t, tierCount> listenersPerTier() const;

    // Marks silent streams idle, frees rooms of silent owners, forgets rooms
    // with neither an owner nor a listener.
    void sweep (Clock::time_point now);

    void goAwayAll();

    std::size_t roomCount() const { return rooms.size(); }
    std::size_t listenerCount() const { return totalListeners; }

    // Every room's figures, ordered by room code.
    std::vector<std::pair<std::string, RoomFigures>> allStats() const;

private:
    struct Listener
    {
        std::shared_ptr<ListenerSink> sink;
        Tier tier = Tier::original;
        bool left = false;
    };

    struct TierState
    {
        std::unique_ptr<TierEncoder> encoder;
        std::size_t listeners = 0;
        bool failed = false; // until the stream restarts
    };

    // One loop's listeners of a room and tier, as one immutable list.
    using SinkList = std::shared_ptr<const std::vector<std::shared_ptr<ListenerSink>>>;

    struct Room
    {
        std::string code;
        std::optional<boost::asio::ip::address> owner;
        SharedBytes firstPacket; // of the current stream, to tell a late copy from a restart
        Clock::time_point lastPacket {};
        int64_t expectedSequence = 0;
        int32_t sampleRate = 0;
        bool live = false;
        RoomFigures stats; // listeners is filled in by allStats
        std::vector<Listener> listeners;
        std::array<TierState, tierCount> tiers;
        int deliveries = 0; // calls into sinks under way
        bool someoneLeft = false;
        // Per tier, per loop; rebuilt after listeners join, leave or move.
        std::array<std::vector<SinkList>, tierCount> sinksByLoop;
        bool sinksByLoopStale = true;
    };

    // Packets of a stream this young may be late copies of its first packet.
    static constexpr int64_t duplicateFirstWindow = 64;

    static std::string helloJson (const Room& room);
    void broadcastText (Room& room, const std::string& text);
    // Calls deliver with each listener's sink (of onlyTier, when given).
    template <typename Deliver>
    void forEachListener (Room& room, Deliver&& deliver, std::optional<Tier> onlyTier = std::nullopt);
    // Calls into one sink, on its own loop.
    template <typename Call>
    void reach (const std::shared_ptr<ListenerSink>& sink, Call&& call);
    void deliverToTier (Room& room, Tier tier, const SharedBytes& bytes);
    static void listenersChanged (Room& room);
    static std::size_t listenersIn (const Room& room);
    void encodeTiers (Room& room, const protocol::PacketView& packet, bool freshStream);
    void failTier (Room& room, Tier tier, const std::string& why);
    void releaseIdleEncoders (Room& room);
    // The room and entry of a listener still in it; a null room when it is not.
    std::pair<Room*, std::vector<Listener>::iterator> findListener (const std::string& code, const ListenerSink* listener);
    void claim (Room& room, const boost::asio::ip::address& sender);
    void release (Room& room);
    static bool isLateCopyOfFirstPacket (const Room& room, const protocol::PacketView& packet, const SharedBytes& datagram);

    const RelayConfig& config;
    Metrics& metrics;
    const LogSink log;
    const EncoderFactory makeEncoder;
    ListenerLoops* loops = nullptr;
    std::function<void (const std::string&, bool)> listenedHandler;
    std::unordered_map<std::string, Room> rooms;
    std::unordered_map<std::string, std::size_t> listenersPerAddress;
    // Places held for upgrades under way, per room and per address.
    std::unordered_map<std::string, std::size_t> reservedPerRoom;
    std::unordered_map<std::string, std::size_t> reservedPerAddress;
    std::unordered_map<std::string, std::size_t> roomsPerSender; // by address text
    std::size_t totalListeners = 0;
};
} // namespace orra::relay
