// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "rooms/Room.h"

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
// A room belongs to the address that feeds it: while it has sent within the
// owner timeout, packets for the room from any other address are refused.
// Senders and listeners are counted by client key (an IPv4 address, an IPv6
// /64). A room with neither an owner nor a listener is forgotten.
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

    // Whether a source's packet for the room would be taken now (its code,
    // rate, the room and sender limits, the owner), without taking it.
    IngestResult admits (const protocol::PacketView& packet, const boost::asio::ip::address& sender, Clock::time_point now) const;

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
    void changeTier (const std::string& room, const ListenerSink* listener, Tier tier);

    // The hello a listener of the room gets (an unknown room: not live yet).
    std::string helloFor (const std::string& room) const;

    // Marks silent streams idle, frees rooms of silent owners, forgets rooms
    // with neither an owner nor a listener.
    void sweep (Clock::time_point now);
    void goAwayAll();

    std::size_t roomCount() const { return rooms.size(); }
    std::size_t listenerCount() const { return totalListeners; }
    std::size_t encoderCount() const;
    std::array<std::size_t, tierCount> listenersPerTier() const;
    // Every room's figures, ordered by room code.
    std::vector<std::pair<std::string, RoomFigures>> allStats() const;

private:
    using Rooms = std::unordered_map<std::string, Room>;

    Rooms::iterator findOrAdd (const std::string& code);
    void claim (Room& room, const boost::asio::ip::address& sender);
    void release (Room& room);
    std::size_t roomsOwnedBy (const std::string& senderKey) const;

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
    std::unordered_map<std::string, std::size_t> roomsPerSender; // by client key
    std::size_t totalListeners = 0;
    std::size_t nextEncodingLoop = 0;
};
} // namespace orra::relay
