#include "RoomRegistry.h"

#include <algorithm>

namespace orra::relay
{
RoomRegistry::RoomRegistry (const RelayConfig& configToUse, Metrics& metricsToUse)
    : config (configToUse), metrics (metricsToUse)
{
}

const char* RoomRegistry::toString (JoinResult result)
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

RoomRegistry::IngestResult RoomRegistry::ingest (const protocol::PacketView& packet,
                                                 const boost::asio::ip::udp::endpoint& sender,
                                                 const SharedBytes& datagram,
                                                 Clock::time_point now)
{
    const std::string code (packet.roomCode);
    auto found = rooms.find (code);

    if (found == rooms.end())
    {
        if (rooms.size() >= config.maxRooms)
            return IngestResult::roomLimit;

        found = rooms.emplace (code, Room { .code = code }).first;
    }

    auto& room = found->second;

    // A room belongs to the sender feeding it; another sender may take it
    // over only once the owner has been silent for the owner timeout.
    if (room.owner && *room.owner != sender)
    {
        if (now - room.lastPacket < config.ownerTimeout)
            return IngestResult::notOwner;

        room.owner.reset();
    }

    if (! room.owner)
    {
        room.owner = sender;
        room.expectedSequence = packet.sequence;
    }
    else if (packet.sequence == 0)
    {
        room.expectedSequence = 0; // the owner restarted its stream
    }
    else if (packet.sequence < room.expectedSequence)
    {
        ++room.stats.reordered;
        ++metrics.packetsReordered;
        room.lastPacket = now;
        return IngestResult::late;
    }

    if (packet.sequence > room.expectedSequence)
    {
        const auto missing = static_cast<std::uint64_t> (packet.sequence - room.expectedSequence);
        room.stats.gaps += missing;
        metrics.sequenceGaps += missing;
    }

    room.expectedSequence = packet.sequence + 1;
    room.lastPacket = now;
    room.lastActivity = now;
    ++room.stats.packets;

    if (! room.live || room.sampleRate != packet.sampleRate)
    {
        room.live = true;
        room.sampleRate = packet.sampleRate;
        broadcastText (room, helloJson (room));
    }

    for (const auto& listener : room.listeners)
        listener->deliverPacket (datagram);

    ++metrics.packetsForwarded;
    return IngestResult::forwarded;
}

RoomRegistry::JoinResult RoomRegistry::canJoin (const std::string& room, const std::string& address) const
{
    const auto found = rooms.find (room);

    if (found == rooms.end() && rooms.size() >= config.maxRooms)
        return JoinResult::roomLimit;

    if (found != rooms.end() && found->second.listeners.size() >= config.maxListenersPerRoom)
        return JoinResult::roomFull;

    const auto perAddress = listenersPerAddress.find (address);
    if (perAddress != listenersPerAddress.end() && perAddress->second >= config.maxListenersPerAddress)
        return JoinResult::addressLimit;

    return JoinResult::joined;
}

RoomRegistry::JoinResult RoomRegistry::join (const std::string& code,
                                             const std::string& address,
                                             const std::shared_ptr<ListenerSink>& listener)
{
    if (const auto verdict = canJoin (code, address); verdict != JoinResult::joined)
        return verdict;

    auto& room = rooms.try_emplace (code, Room { .code = code }).first->second;
    room.listeners.push_back (listener);
    room.lastActivity = Clock::now();
    ++listenersPerAddress[address];
    ++totalListeners;
    return JoinResult::joined;
}

void RoomRegistry::leave (const std::string& code, const std::string& address, const ListenerSink* listener)
{
    const auto found = rooms.find (code);
    if (found == rooms.end())
        return;

    auto& listeners = found->second.listeners;
    const auto it = std::find_if (listeners.begin(), listeners.end(), [listener] (const auto& l) { return l.get() == listener; });
    if (it == listeners.end())
        return;

    listeners.erase (it);
    --totalListeners;

    if (auto perAddress = listenersPerAddress.find (address); perAddress != listenersPerAddress.end() && --perAddress->second == 0)
        listenersPerAddress.erase (perAddress);

    found->second.lastActivity = Clock::now();
}

std::string RoomRegistry::helloJson (const Room& room)
{
    // Room codes hold only [a-z0-9_-], so they need no JSON escaping.
    return "{\"type\":\"hello\",\"room\":\"" + room.code + "\",\"sampleRate\":" + std::to_string (room.sampleRate)
           + ",\"channels\":" + std::to_string (protocol::channelsPerPacket)
           + ",\"framesPerPacket\":" + std::to_string (protocol::framesPerPacket)
           + ",\"live\":" + (room.live ? "true" : "false") + "}";
}

std::string RoomRegistry::helloFor (const std::string& code) const
{
    if (const auto found = rooms.find (code); found != rooms.end())
        return helloJson (found->second);

    return helloJson (Room { .code = code });
}

void RoomRegistry::broadcastText (Room& room, const std::string& text)
{
    if (room.listeners.empty())
        return;

    const auto shared = std::make_shared<const std::string> (text);
    for (const auto& listener : room.listeners)
        listener->deliverText (shared);
}

void RoomRegistry::sweep (Clock::time_point now)
{
    for (auto it = rooms.begin(); it != rooms.end();)
    {
        auto& room = it->second;

        if (room.live && now - room.lastPacket >= config.streamIdleAfter)
        {
            room.live = false;
            broadcastText (room, helloJson (room));
        }

        if (room.owner && now - room.lastPacket >= config.ownerTimeout)
            room.owner.reset();

        const auto quietSince = std::max (room.lastPacket, room.lastActivity);
        if (room.listeners.empty() && ! room.owner && now - quietSince >= config.roomIdleTimeout)
            it = rooms.erase (it);
        else
            ++it;
    }
}

void RoomRegistry::disconnectAll()
{
    std::vector<std::shared_ptr<ListenerSink>> everyone;
    for (auto& [code, room] : rooms)
        everyone.insert (everyone.end(), room.listeners.begin(), room.listeners.end());

    for (const auto& listener : everyone)
        listener->disconnect();
}

std::vector<std::pair<std::string, RoomFigures>> RoomRegistry::allStats() const
{
    std::vector<std::pair<std::string, RoomFigures>> result;
    result.reserve (rooms.size());

    for (const auto& [code, room] : rooms)
    {
        auto stats = room.stats;
        stats.listeners = room.listeners.size();
        result.emplace_back (code, stats);
    }

    std::sort (result.begin(), result.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });
    return result;
}
} // namespace orra::relay
