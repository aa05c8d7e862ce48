// SPDX-License-Identifier: AGPL-3.0-or-later
#include "rooms/RoomDirectory.h"

#include "core/ClientLimits.h"
#include "listeners/ListenerProtocol.h"

#include <algorithm>

namespace orra::relay
{
namespace
{
std::size_t countIn (const std::unordered_map<std::string, std::size_t>& counts, const std::string& key)
{
    const auto entry = counts.find (key);
    return entry == counts.end() ? 0 : entry->second;
}

void countDown (std::unordered_map<std::string, std::size_t>& counts, const std::string& key)
{
    if (auto entry = counts.find (key); entry != counts.end() && --entry->second == 0)
        counts.erase (entry);
}
} // namespace

RoomDirectory::RoomDirectory (const RelayConfig& configToUse, Metrics& metricsToUse, ListenerLoops& loops, LogSink logToUse,
                              EncoderFactory makeEncoderToUse)
    : config (configToUse), metrics (metricsToUse), log (std::move (logToUse)), makeEncoder (std::move (makeEncoderToUse)),
      services { config, metrics, log, makeEncoder, loops }
{
}

const char* RoomDirectory::toString (JoinResult result)
{
    switch (result)
    {
        case JoinResult::joined:       return "joined";
        case JoinResult::roomLimit:    return "room_limit";
        case JoinResult::roomFull:     return "room_full";
        case JoinResult::addressLimit: return "address_limit";
    }
    return "unknown";
}

std::size_t RoomDirectory::roomsOwnedBy (const std::string& senderKey) const
{
    return countIn (roomsPerSender, senderKey);
}

IngestResult RoomDirectory::admits (const protocol::PacketView& packet, const boost::asio::ip::address& sender,
                                    Clock::time_point now) const
{
    if (packet.roomCode.size() > maxRoomCodeLength)
        return IngestResult::roomTooLong;
    if (packet.sampleRate < protocol::minPlayableSampleRate)
        return IngestResult::rateUnplayable;

    const auto found = rooms.find (std::string (packet.roomCode));
    if (found == rooms.end() && rooms.size() >= config.maxRooms)
        return IngestResult::roomLimit;

    const Room* room = found == rooms.end() ? nullptr : &found->second;
    if (room != nullptr && room->owner() == sender)
        return IngestResult::forwarded;
    if (room != nullptr && room->owner() && ! room->ownerSilentSince (now))
        return IngestResult::notOwner;
    if (roomsOwnedBy (clientKey (sender)) >= config.maxRoomsPerSender)
        return IngestResult::senderRoomLimit;
    return IngestResult::forwarded;
}

RoomDirectory::Rooms::iterator RoomDirectory::findOrAdd (const std::string& code)
{
    if (const auto found = rooms.find (code); found != rooms.end())
        return found;

    // Rooms encode their tiers on the loops other than the control loop, in turn.
    const auto loops = services.loops.count();
    const auto encodingLoop = loops == 1 ? ListenerLoops::controlLoop : 1 + nextEncodingLoop++ % (loops - 1);
    return rooms.try_emplace (code, code, services, encodingLoop).first;
}

IngestResult RoomDirectory::ingest (const protocol::PacketView& packet,
                                    const boost::asio::ip::address& sender,
                                    const SharedBytes& datagram,
                                    Clock::time_point now,
                                    Origin origin)
{
    if (packet.roomCode.size() > maxRoomCodeLength)
        return IngestResult::roomTooLong;

    if (packet.sampleRate < protocol::minPlayableSampleRate)
        return IngestResult::rateUnplayable;

    const std::string code (packet.roomCode);
    auto found = rooms.find (code);
    if (found == rooms.end())
    {
        if (rooms.size() >= config.maxRooms)
            return IngestResult::roomLimit;
        found = findOrAdd (code);
    }

    auto& room = found->second;

    // Another address may take the room only once the owner has been silent
    // for the owner timeout. The same address on a new port is the owner
    // (a reopened socket, a NAT that moved it).
    if (room.owner() && *room.owner() != sender)
    {
        if (! room.ownerSilentSince (now))
            return IngestResult::notOwner;

        release (room);
    }

    const bool newOwner = ! room.owner();
    if (newOwner)
    {
        if (origin == Origin::source && roomsOwnedBy (clientKey (sender)) >= config.maxRoomsPerSender)
        {
            if (room.isEmpty())
                rooms.erase (found);
            return IngestResult::senderRoomLimit;
        }

        claim (room, sender);
    }

    return room.accept (packet, datagram, now, newOwner);
}

void RoomDirectory::claim (Room& room, const boost::asio::ip::address& sender)
{
    room.claim (sender);
    ++roomsPerSender[clientKey (sender)];
}

void RoomDirectory::release (Room& room)
{
    if (! room.owner())
        return;

    countDown (roomsPerSender, clientKey (*room.owner()));
    room.release();
}

RoomDirectory::JoinResult RoomDirectory::canJoin (const std::string& room, const std::string& address) const
{
    const auto found = rooms.find (room);

    if (found == rooms.end() && rooms.size() >= config.maxRooms)
        return JoinResult::roomLimit;

    const auto inRoom = (found == rooms.end() ? 0 : found->second.listenerCount()) + countIn (reservedPerRoom, room);
    if (inRoom >= config.maxListenersPerRoom)
        return JoinResult::roomFull;

    if (countIn (listenersPerAddress, address) + countIn (reservedPerAddress, address) >= config.maxListenersPerAddress)
        return JoinResult::addressLimit;

    return JoinResult::joined;
}

RoomDirectory::JoinResult RoomDirectory::reserve (const std::string& room, const std::string& address)
{
    const auto verdict = canJoin (room, address);
    if (verdict == JoinResult::joined)
    {
        ++reservedPerRoom[room];
        ++reservedPerAddress[address];
    }
    return verdict;
}

void RoomDirectory::cancelReservation (const std::string& room, const std::string& address)
{
    countDown (reservedPerRoom, room);
    countDown (reservedPerAddress, address);
}

RoomDirectory::JoinResult RoomDirectory::join (const std::string& code,
                                               const std::string& address,
                                               const std::shared_ptr<ListenerSink>& listener,
                                               Tier tier,
                                               bool reserved)
{
    if (reserved)
        cancelReservation (code, address); // the place becomes the listener's

    if (const auto verdict = canJoin (code, address); verdict != JoinResult::joined)
        return verdict;

    auto& room = findOrAdd (code)->second;
    if (listenedHandler && room.listenerCount() == 0)
        listenedHandler (code, true);
    room.join (listener, tier);
    ++listenersPerAddress[address];
    ++totalListeners;
    return JoinResult::joined;
}

void RoomDirectory::leave (const std::string& code, const std::string& address, const ListenerSink* listener)
{
    const auto found = rooms.find (code);
    if (found == rooms.end() || ! found->second.leave (listener))
        return;

    if (listenedHandler && found->second.listenerCount() == 0)
        listenedHandler (code, false);
    --totalListeners;
    countDown (listenersPerAddress, address);
}

void RoomDirectory::changeTier (const std::string& code, const ListenerSink* listener, Tier tier)
{
    if (const auto found = rooms.find (code); found != rooms.end())
        found->second.changeTier (listener, tier);
}

std::string RoomDirectory::helloFor (const std::string& code) const
{
    if (const auto found = rooms.find (code); found != rooms.end())
        return found->second.hello();
    return listenerProtocol::hello ({ .room = code });
}

void RoomDirectory::sweep (Clock::time_point now)
{
    for (auto it = rooms.begin(); it != rooms.end();)
    {
        auto& room = it->second;
        room.sweep (now);
        if (room.owner() && room.ownerSilentSince (now))
            release (room);

        if (room.isEmpty())
            it = rooms.erase (it);
        else
            ++it;
    }
}

void RoomDirectory::goAwayAll()
{
    for (auto& [code, room] : rooms)
        room.goAway();
}

std::size_t RoomDirectory::encoderCount() const
{
    std::size_t count = 0;
    for (const auto& [code, room] : rooms)
        count += room.encoderCount();
    return count;
}

std::array<std::size_t, tierCount> RoomDirectory::listenersPerTier() const
{
    std::array<std::size_t, tierCount> counts {};
    for (const auto& [code, room] : rooms)
    {
        const auto perTier = room.listenersPerTier();
        for (std::size_t tier = 0; tier < tierCount; ++tier)
            counts[tier] += perTier[tier];
    }
    return counts;
}

std::vector<std::pair<std::string, RoomFigures>> RoomDirectory::allStats() const
{
    std::vector<std::pair<std::string, RoomFigures>> result;
    result.reserve (rooms.size());
    for (const auto& [code, room] : rooms)
        result.emplace_back (code, room.figures());
    std::sort (result.begin(), result.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });
    return result;
}
} // namespace orra::relay
