// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "rooms/EvictedOwners.h"
#include "rooms/Room.h"

#include <boost/asio/ip/udp.hpp>

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orra::relay
{
// Every room of the node, and the limits over them: how many rooms, how many
// a sender may own, how many listeners a room and a client address may have,
// places held for WebSocket upgrades under way, and the sweep that forgets
// rooms nobody uses. Lives on the control loop.
//
// A room belongs to the address and port that feed it (see mayFeed).
// Rooms with a stream count against --max-rooms; rooms where listeners only
// wait have a budget of their own, total and per listener address, so that
// listeners cannot take the places streams need. When the rooms are full, a
// room nobody listens to whose owner has fallen silent makes way for a new
// stream. Senders' rooms are counted per network (senderKey), listeners per
// client key (an IPv4 address, an IPv6 /64) and per wider network (networkKey). A room with neither an owner
// nor a listener is forgotten.
//
// A stream place is for a stream. When the rooms are full, rooms whose stream
// only trickles make way first, then silent rooms nobody hears, then silent
// rooms whose listeners only wait, the longest silent first; their listeners
// wait on in the room. The sweep lists them, so that a flood of new codes
// costs no scan of every room. A room that made way stays its owner's for the
// rest of the lease: nobody else takes its code by waiting for the eviction,
// and its owner takes it back (and a place, if one can be made) by sending.
class RoomDirectory
{
public:
    RoomDirectory (const RelayConfig& config, Metrics& metrics, ListenerLoops& loops, LogSink log = {},
                   EncoderFactory makeEncoder = makeOpusEncoder);

    enum class Origin
    {
        source,  // a sender's datagram: its address owns the room
        cluster, // another relay node's: it checked the owner, and feeds any number of rooms
    };

    // The sender a cluster feed is ingested as: one per node, [::]:<node>,
    // so that two nodes feeding one room (one of them misled) are two
    // senders here, and the room stays the first one's.
    static boost::asio::ip::udp::endpoint clusterFeed (std::uint16_t node);
    static bool isClusterFeed (const boost::asio::ip::udp::endpoint& endpoint);

    // Whether a source's packet for the room would be taken now (its code,
    // rate, the room and sender limits, the owner), without taking it.
    IngestResult admits (const protocol::PacketView& packet, const boost::asio::ip::udp::endpoint& sender,
                         Clock::time_point now) const;

    IngestResult ingest (const protocol::PacketView& packet,
                         const boost::asio::ip::udp::endpoint& sender,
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
        waitingRoomLimit, // the address has opened its share of rooms waiting for a stream
        networkLimit,     // the address's network holds its share of the room's places or of the waiting rooms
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
                     Tier tier = Tier::original, bool reserved = false, bool hearing = true);
    // dropped: the connection broke rather than closed (see Room::leave).
    void leave (const std::string& room, const std::string& address, const ListenerSink* listener, bool dropped = false,
                Clock::time_point now = Clock::now());
    void changeTier (const std::string& room, const ListenerSink* listener, Tier tier);
    void setHearing (const std::string& room, const ListenerSink* listener, bool hearing);
    // A timeline datagram from a source: only a room's owner may send one.
    Room::TimelineVerdict timeline (std::string_view room, const protocol::HostTimeline& timeline,
                                    const boost::asio::ip::udp::endpoint& sender, Clock::time_point now);
    // The room view (ignored while RelayConfig::roomView is off).
    void report (const std::string& room, const ListenerSink* listener, listenerProtocol::ListenerReport report,
                 Clock::time_point now = Clock::now());
    void setViewing (const std::string& room, const ListenerSink* listener, bool open);
    void note (const std::string& room, const ListenerSink* listener, listenerProtocol::NoteRequest request);

    // The hello a listener of the room gets (an unknown room: not live yet).
    std::string helloFor (const std::string& room) const;

    // Marks silent streams idle, frees rooms of silent owners, forgets rooms
    // with neither an owner nor a listener.
    void sweep (Clock::time_point now);
    void goAwayAll();

    // Whether a room is still its local source's: streaming, or silent
    // within the lease (a room that made way for a new stream too).
    bool keepsForLocalSource (const std::string& code) const;
    // Whether the room holds a stream place (it has an owner).
    bool holdsStreamPlace (const std::string& code) const;

    // The rooms counted against the sender's network (senderKey).
    std::size_t roomsCountedFor (const boost::asio::ip::address& sender) const;

    std::size_t roomCount() const { return rooms.size(); }
    std::size_t streamingRoomCount() const { return roomsWithOwner; }
    std::size_t listenerCount() const { return totalListeners; }
    std::size_t encoderCount() const;
    std::array<std::size_t, tierCount> listenersPerTier() const;
    // Every room's figures, ordered by room code.
    std::vector<std::pair<std::string, RoomFigures>> allStats() const;

private:
    using Rooms = std::unordered_map<std::string, Room>;

    enum class Feed
    {
        owner,    // the owner's own packet
        takeOver, // a room without an owner, or one whose owner gave way
        refused,
    };

    // Who may feed a room: its owner; the owner's address from a new port
    // once the owner's port has been silent for the grace (a restarted
    // plug-in); another address once the owner has been silent for the
    // lease. Between the cluster and a local sender the cluster's claims
    // decide, so the owner timeout applies.
    Feed mayFeed (const std::string& code, const Room* room, const boost::asio::ip::udp::endpoint& sender,
                  Clock::time_point now) const;
    // The room whose place a new stream may take when the rooms are full: a
    // trickling stream's, or a silent owner's that nobody hears. end() if none.
    Rooms::const_iterator evictable (Clock::time_point now) const;
    bool mayEvict (const std::string& code, const Room& room, Clock::time_point now) const;
    void listEvictionCandidates (Clock::time_point now);
    void evict (Rooms::iterator room, Clock::time_point now);
    bool hasPlaceForStream (Clock::time_point now) const;
    IngestResult senderMayOwnAnother (const boost::asio::ip::udp::endpoint& sender) const;
    // What the rooms make of a source's packet for this room (nullptr: none
    // yet), without taking it: its code and rate, the owner, the sender's
    // rooms (when counted) and a place for a new stream.
    IngestResult verdictFor (const protocol::PacketView& packet, const Room* room, Feed feed,
                             const boost::asio::ip::udp::endpoint& sender, bool counted, Clock::time_point now) const;

    Rooms::iterator findOrAdd (const std::string& code, const std::string& openedBy = {});
    void erase (Rooms::iterator room);
    void claim (Room& room, const boost::asio::ip::udp::endpoint& sender, Clock::time_point now, bool countForSender);
    void release (Room& room);
    void countForSender (Room& room, bool counted);
    void chargeWaiting (Room& room, const std::string& address);
    std::size_t roomsOwnedBy (const std::string& senderKey) const;
    std::size_t waitingRooms() const { return rooms.size() - roomsWithOwner; }

    const RelayConfig& config;
    Metrics& metrics;
    const LogSink log;
    const EncoderFactory makeEncoder;
    RoomServices services;
    std::function<void (const std::string&, bool)> listenedHandler;
    Rooms rooms;
    std::unordered_map<std::string, std::size_t> listenersPerAddress;
    // Places held for upgrades under way, per room and per address.
    std::unordered_map<std::string, std::size_t> reservedPerRoom;
    std::unordered_map<std::string, std::size_t> reservedPerAddress;
    std::unordered_map<std::string, std::size_t> roomsPerSender;       // by sender key, rooms counted for it
    std::unordered_map<std::string, std::size_t> waitingRoomsOpenedBy; // by listener address
    std::unordered_map<std::string, std::size_t> waitingRoomsPerNetwork;
    // Places taken and held in a room by one network, by room code and network.
    std::unordered_map<std::string, std::size_t> placesPerRoomNetwork;
    // Rooms that may make way, best first, from the last sweep; checked again
    // when used. Read from the front, so each entry is looked at once.
    std::vector<std::string> evictionCandidates;
    mutable std::size_t nextCandidate = 0;
    EvictedOwners evictedOwners;
    static constexpr auto evictionLogSpacing = std::chrono::seconds (1);
    Clock::time_point lastEvictionLogged {};
    std::size_t evictionsUnlogged = 0;
    std::size_t roomsWithOwner = 0;
    std::size_t totalListeners = 0;
    std::size_t nextEncodingLoop = 0;
};
} // namespace orra::relay
