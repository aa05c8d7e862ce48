// SPDX-License-Identifier: AGPL-3.0-or-later
#include "rooms/RoomDirectory.h"

#include "core/ClientLimits.h"
#include "listeners/ListenerProtocol.h"

#include <algorithm>
#include <tuple>

namespace orra::relay
{
namespace
{
// Decides who may feed a room, who may listen in it and which room gives way when stream places
// run out. A packet goes through mayFeed and verdictFor to a verdict; ingest then evicts, claims
// or counts as needed and hands the packet to the room. A listener goes through canJoin, either
// directly in join or first in reserve. The counter maps and roomsWithOwner must change together
// with the rooms, so ownership changes go through claim and release, and removal through erase. A
// periodic sweep ends lapsed ownership, removes empty rooms and prepares the eviction list that
// ingest reads.
std::size_t countIn (const std::unordered_map<std::string, std::size_t>& counts, const std::string& key)
{
    const auto entry = counts.find (key);
    return entry == counts.end() ? 0 : entry->second;
}

// A missing key is left alone, and a count that reaches zero is erased, so the maps hold no
// entries for addresses or rooms with nothing counted. Going from 2 leaves 1; going from 1 removes
// the key.
void countDown (std::unordered_map<std::string, std::size_t>& counts, const std::string& key)
{
    if (auto entry = counts.find (key); entry != counts.end() && --entry->second == 0)
        counts.erase (entry);
}

std::string roomNetwork (const std::string& room, const std::string& address)
{
    return networkKey (address) + " " + room;
}
} // namespace

// The services are built from the members, not the parameters, because two of the parameters have
// been moved from by then; config, metrics, log and makeEncoder must therefore stay declared
// before services. With maxRooms at 100, evictedOwners is given 416.
RoomDirectory::RoomDirectory (const RelayConfig& configToUse, Metrics& metricsToUse, ListenerLoops& loops, LogSink logToUse,
                              EncoderFactory makeEncoderToUse)
    : config (configToUse), metrics (metricsToUse), log (std::move (logToUse)), makeEncoder (std::move (makeEncoderToUse)),
      services { config, metrics, log, makeEncoder, loops }, evictedOwners (4 * config.maxRooms + 16)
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
        case JoinResult::waitingRoomLimit: return "waiting_room_limit";
        case JoinResult::networkLimit: return "network_limit";
    }
    // Reached by a value that matches no enumerator; the switch has no default, so compilers can
    // warn when a new result lacks a name.
    return "unknown";
}

std::size_t RoomDirectory::roomsOwnedBy (const std::string& key) const
{
    return countIn (roomsPerSender, key);
}

std::size_t RoomDirectory::roomsCountedFor (const boost::asio::ip::address& sender) const
{
    return roomsOwnedBy (senderKey (sender));
}

boost::asio::ip::udp::endpoint RoomDirectory::clusterFeed (std::uint16_t node)
{
    return { boost::asio::ip::address_v6::any(), node };
}

// The port is ignored, so a feed from any node matches. The IPv4 unspecified address does not,
// since the address must be IPv6.
bool RoomDirectory::isClusterFeed (const boost::asio::ip::udp::endpoint& endpoint)
{
    return endpoint.address().is_v6() && endpoint.address().is_unspecified();
}

// Finds the current or remembered owner and how long it has been silent, then compares that
// silence with the wait that applies to this sender. It changes nothing, so admits and ingest can
// both ask.
RoomDirectory::Feed RoomDirectory::mayFeed (const std::string& code, const Room* room,
                                            const boost::asio::ip::udp::endpoint& sender, Clock::time_point now) const
{
    // A room that made way is still its owner's until the lease ends.
    const boost::asio::ip::udp::endpoint* owner = nullptr;
    Clock::duration quiet {};
    if (room != nullptr && room->owner())
    {
        owner = &*room->owner();
        quiet = room->ownerQuietFor (now);
    }
    else if (const auto* evicted = evictedOwners.find (code))
    {
        owner = &evicted->endpoint;
        quiet = now - evicted->lastPacket;
    }

    if (owner == nullptr)
        return Feed::takeOver;
    // An evicted owner gets takeOver rather than owner: its room holds no stream place any more,
    // so it has to pass the place check and be claimed again.
    if (*owner == sender)
        return room != nullptr && room->owner() ? Feed::owner : Feed::takeOver;

    // The cluster case is tested first, so it wins even when both endpoints share the unspecified
    // address. With a grace of 5 s and a lease of 60 s, an owner silent for 20 s gives way to a
    // new port on its own address but not to another address.
    const auto mustWait = isClusterFeed (*owner) || isClusterFeed (sender) ? config.ownerTimeout
                          : owner->address() == sender.address()             ? config.ownerGrace
                                                                               : config.ownerLease;
    return quiet >= mustWait ? Feed::takeOver : Feed::refused;
}

bool RoomDirectory::mayEvict (const std::string& code, const Room& room, Clock::time_point now) const
{
    // A room without an owner holds no place to free, and one with a held reservation is spared
    // because a listener is about to arrive.
    if (! room.owner() || countIn (reservedPerRoom, code) != 0)
        return false;
    // Listeners waiting on a silent owner hold no stream place.
    return room.trickling() || room.ownerQuietFor (now) >= config.ownerTimeout;
}

void RoomDirectory::listEvictionCandidates (Clock::time_point now)
{
    // Trickles first, then silent rooms nobody hears, then silent rooms
    // with listeners; the longest silent first within each.
    std::vector<std::tuple<int, Clock::duration, const std::string*>> ranked;
    // The keys are kept as pointers, which is fine here because the map does not change before
    // they are copied below.
    for (const auto& [code, room] : rooms)
        if (mayEvict (code, room, now))
            ranked.emplace_back (room.trickling() ? 2 : room.listenerCount() == 0 ? 1 : 0, room.ownerQuietFor (now), &code);
    // Sorts descending by kind, then by silence. A trickling room quiet for 1 s (kind 2) comes
    // before an unheard room quiet for 40 s (kind 1), which comes before a heard room quiet for 90
    // s (kind 0).
    std::sort (ranked.begin(), ranked.end(), [] (const auto& a, const auto& b)
               { return std::tie (std::get<0> (a), std::get<1> (a)) > std::tie (std::get<0> (b), std::get<1> (b)); });

    // The codes are copied because a listed room may be erased before its turn comes; evictable
    // looks them up again by code.
    evictionCandidates.clear();
    for (const auto& [kind, quiet, code] : ranked)
        evictionCandidates.push_back (*code);
    nextCandidate = 0;
}

RoomDirectory::Rooms::const_iterator RoomDirectory::evictable (Clock::time_point now) const
{
    // The cursor stops on the room it returns, so asking again without a change gives the same
    // room. Once that room is evicted it is gone or has no owner, and the next call steps past it.
    // Entries that no longer qualify are not revisited until the next sweep makes a new list.
    for (; nextCandidate < evictionCandidates.size(); ++nextCandidate)
        if (const auto room = rooms.find (evictionCandidates[nextCandidate]);
            room != rooms.end() && mayEvict (room->first, room->second, now))
            return room;
    return rooms.end();
}

// The room must have an owner, which mayEvict ensures. Afterwards its stream place is free, and an
// unheard room is gone from the map, so iterators to it are invalid.
void RoomDirectory::evict (Rooms::iterator found, Clock::time_point now)
{
    auto& room = found->second;
    // Both are read before the release below, since the log line and the metric describe the room
    // as it was while it still had its stream.
    const bool trickle = room.trickling();
    const bool heard = room.listenerCount() != 0;
    // A line a second at most, with how many made way meanwhile: a flood of
    // new codes must not turn into a flood of log lines on the control loop.
    ++evictionsUnlogged;
    if (services.log && now - lastEvictionLogged >= evictionLogSpacing)
    {
        // The counter includes the present eviction, hence the minus one: after a logged eviction,
        // four quiet ones and then this one make 5, reported as 4 more.
        services.log ("room limit reached: room " + found->first
                      + (trickle ? " (its stream only trickles)" : heard ? " (silent, its listeners wait on)" : " (silent, nobody listening)")
                      + " makes way for a new stream"
                      + (evictionsUnlogged > 1 ? "; " + std::to_string (evictionsUnlogged - 1) + " more made way since the last such line" : ""));
        lastEvictionLogged = now;
        evictionsUnlogged = 0;
    }

    // Must come before the release, which clears the owner. The time stored is that of the last
    // packet, not of the eviction, so the silence already passed counts towards the lease. Cluster
    // feeds are not remembered, so their rooms are open to takeover at once.
    if (! isClusterFeed (*room.owner()))
        evictedOwners.remember (found->first, *room.owner(), now - room.ownerQuietFor (now));
    ++metrics.roomsEvicted[trickle ? "trickle" : "silent"];

    if (room.listenerCount() == 0)
        erase (found);
    else
        release (room); // its listeners wait on for a stream
}

// Also true when the rooms are full but one can give way; ingest relies on this and uses the
// result of evictable without checking for the end.
bool RoomDirectory::hasPlaceForStream (Clock::time_point now) const
{
    return roomsWithOwner < config.maxRooms || evictable (now) != rooms.end();
}

IngestResult RoomDirectory::senderMayOwnAnother (const boost::asio::ip::udp::endpoint& sender) const
{
    return roomsOwnedBy (senderKey (sender.address())) >= config.maxRoomsPerSender ? IngestResult::senderRoomLimit
                                                                                   : IngestResult::forwarded;
}

// The order of the checks sets which refusal a sender sees when several apply: code and rate come
// before ownership, ownership before the sender's limit, and the search for a place comes last. A
// room that is null cannot come with Feed::owner, which is why countedForSender can be read below.
IngestResult RoomDirectory::verdictFor (const protocol::PacketView& packet, const Room* room, Feed feed,
                                        const boost::asio::ip::udp::endpoint& sender, bool counted, Clock::time_point now) const
{
    // Other nodes' feeds own rooms under [::]:<node>; a source's datagram
    // from such an address (a dual-stack socket can be sent one) is no
    // node's, and may feed nothing.
    if (counted && isClusterFeed (sender))
        return IngestResult::notOwner;
    if (packet.roomCode.size() > maxRoomCodeLength)
        return IngestResult::roomTooLong;
    if (packet.sampleRate < protocol::minPlayableSampleRate)
        return IngestResult::rateUnplayable;
    if (feed == Feed::refused)
        return IngestResult::notOwner;

    // Only the cluster may feed any number of rooms; a sender's quiet room
    // that it feeds again counts again.
    if (counted && (feed == Feed::takeOver || ! room->countedForSender))
        if (const auto verdict = senderMayOwnAnother (sender); verdict != IngestResult::forwarded)
            return verdict;

    // Taking over a room that still has an owner needs no new place, because the old claim is
    // released as the new one is made and the total stays the same.
    if (feed == Feed::takeOver && (room == nullptr || ! room->owner()) && ! hasPlaceForStream (now))
        return IngestResult::roomLimit;
    return IngestResult::forwarded;
}

IngestResult RoomDirectory::admits (const protocol::PacketView& packet, const boost::asio::ip::udp::endpoint& sender,
                                    Clock::time_point now) const
{
    const std::string code (packet.roomCode);
    const auto found = rooms.find (code);
    const Room* room = found == rooms.end() ? nullptr : &found->second;
    const auto feed = mayFeed (code, room, sender, now);
    return verdictFor (packet, room, feed, sender, true, now);
}

// An empty openedBy means a packet opens the room, so no listener address is charged for it. An
// existing room is returned as it is, and its charge stays with whoever opened it.
RoomDirectory::Rooms::iterator RoomDirectory::findOrAdd (const std::string& code, const std::string& openedBy)
{
    if (const auto found = rooms.find (code); found != rooms.end())
        return found;

    // Rooms encode their tiers on the loops other than the control loop, in turn.
    const auto loops = services.loops.count();
    // With 4 loops the rooms go to loops 1, 2, 3, 1 and so on. A single loop is handled apart, as
    // the remainder would otherwise divide by zero.
    const auto encodingLoop = loops == 1 ? ListenerLoops::controlLoop : 1 + nextEncodingLoop++ % (loops - 1);
    const auto added = rooms.try_emplace (code, code, services, encodingLoop).first;
    if (! openedBy.empty())
        chargeWaiting (added->second, openedBy);
    return added;
}

// Gives back the owner's counts and the waiting charge before the room goes; otherwise the
// counters would keep a room that no longer exists and hold its place for good.
void RoomDirectory::erase (Rooms::iterator room)
{
    release (room->second);
    chargeWaiting (room->second, {});
    rooms.erase (room);
}

// Moves the charge for a waiting room: the previous address is credited first, then the new one is
// charged. An empty address just ends the charge, and doing so twice is harmless. Both maps change
// together, so the address and network totals stay in step.
void RoomDirectory::chargeWaiting (Room& room, const std::string& address)
{
    if (! room.waitingChargedTo.empty())
    {
        countDown (waitingRoomsOpenedBy, room.waitingChargedTo);
        countDown (waitingRoomsPerNetwork, networkKey (room.waitingChargedTo));
    }
    room.waitingChargedTo = address;
    if (! address.empty())
    {
        ++waitingRoomsOpenedBy[address];
        ++waitingRoomsPerNetwork[networkKey (address)];
    }
}

IngestResult RoomDirectory::ingest (const protocol::PacketView& packet,
                                    const boost::asio::ip::udp::endpoint& sender,
                                    const SharedBytes& datagram,
                                    Clock::time_point now,
                                    Origin origin)
{
    // A cluster packet whose sender is not a cluster endpoint is taken as node 0, so that it
    // cannot own the room as a local source would.
    const auto from = origin == Origin::cluster && ! isClusterFeed (sender) ? clusterFeed (0) : sender;
    const std::string code (packet.roomCode);
    auto found = rooms.find (code);
    const Room* existing = found == rooms.end() ? nullptr : &found->second;
    const auto feed = mayFeed (code, existing, from, now);
    const bool counted = origin == Origin::source;
    if (const auto verdict = verdictFor (packet, existing, feed, from, counted, now); verdict != IngestResult::forwarded)
        return verdict;

    // A new stream when the rooms are full: the verdict found a silent room to give way.
    if (feed == Feed::takeOver && (existing == nullptr || ! existing->owner()) && roomsWithOwner >= config.maxRooms)
    {
        // The search returns a const iterator, so the room is looked up again to get one that
        // evict can change. Doing this after the verdict means a refused packet does not cost
        // another room its place.
        evict (rooms.find (evictable (now)->first), now);
        found = rooms.find (code);
    }

    if (found == rooms.end())
        found = findOrAdd (code);
    auto& room = found->second;

    if (! room.withinPacketRate (packet.sampleRate, now))
        return IngestResult::packetRate;

    // A takeover first releases the old owner, if there is one, so its place and its sender's
    // count are given back before the new claim adds them. For a takeover at 10 streaming rooms
    // the total goes 10, 9, 10.
    if (feed == Feed::takeOver)
    {
        release (room);
        claim (room, from, now, counted);
    }
    else if (counted && ! room.countedForSender)
    {
        // The sweep stopped counting this room when its owner fell silent; the owner is back, and
        // verdictFor has already checked that it has room under its limit.
        countForSender (room, true);
    }

    return room.accept (packet, datagram, now, feed == Feed::takeOver);
}

// Expects a room without an owner, since it adds one to roomsWithOwner without looking. The room
// is claimed before it is counted, because countForSender takes its key from the owner's address.
void RoomDirectory::claim (Room& room, const boost::asio::ip::udp::endpoint& sender, Clock::time_point now, bool counted)
{
    evictedOwners.forget (room.code());
    room.claim (sender, now);
    ++roomsWithOwner;
    chargeWaiting (room, {}); // a stream's room is no longer waiting
    if (counted)
        countForSender (room, true);
}

void RoomDirectory::countForSender (Room& room, bool counted)
{
    // The flag makes repeated calls harmless, so one room never adds more than one to its sender's
    // total, and the sweep can uncount a room that release will later uncount again.
    if (room.countedForSender == counted || ! room.owner())
        return;
    room.countedForSender = counted;
    const auto key = senderKey (room.owner()->address());
    if (counted)
        ++roomsPerSender[key];
    else
        countDown (roomsPerSender, key);
}

void RoomDirectory::release (Room& room)
{
    if (! room.owner())
        return;

    // Must run while the owner is still set; after room.release the sender's key could no longer
    // be derived and its count would stay too high.
    countForSender (room, false);
    --roomsWithOwner;
    room.release();
}

// The first three limits apply just to a listener who would open a new room; someone joining an
// existing room skips them. The room and address limits apply to both, and held places count like
// taken ones.
RoomDirectory::JoinResult RoomDirectory::canJoin (const std::string& room, const std::string& address) const
{
    const auto found = rooms.find (room);

    // A listener who comes before the stream opens a waiting room.
    if (found == rooms.end() && waitingRooms() >= config.maxWaitingRooms)
        return JoinResult::roomLimit;
    if (found == rooms.end() && countIn (waitingRoomsOpenedBy, address) >= config.maxWaitingRoomsPerAddress)
        return JoinResult::waitingRoomLimit;
    if (found == rooms.end()
        && countIn (waitingRoomsPerNetwork, networkKey (address)) >= shareOfOneNetwork (config.maxWaitingRooms, config.maxShareOfOneNetwork))
        return JoinResult::networkLimit;

    const auto inRoom = (found == rooms.end() ? 0 : found->second.listenerCount()) + countIn (reservedPerRoom, room);
    if (inRoom >= config.maxListenersPerRoom)
        return JoinResult::roomFull;
    // This map already holds both listeners and reservations, so nothing is added here, unlike the
    // room and address checks that sum two counters.
    if (countIn (placesPerRoomNetwork, roomNetwork (room, address))
        >= shareOfOneNetwork (config.maxListenersPerRoom, config.maxShareOfOneNetwork))
        return JoinResult::networkLimit;

    if (countIn (listenersPerAddress, address) + countIn (reservedPerAddress, address) >= config.maxListenersPerAddress)
        return JoinResult::addressLimit;

    return JoinResult::joined;
}

// The checks and the counting happen in one call, so two upgrades cannot both be granted the last
// place. A refusal leaves every counter as it was.
RoomDirectory::JoinResult RoomDirectory::reserve (const std::string& room, const std::string& address)
{
    const auto verdict = canJoin (room, address);
    if (verdict == JoinResult::joined)
    {
        findOrAdd (room, address); // the room exists while the upgrade is under way
        ++reservedPerRoom[room];
        ++reservedPerAddress[address];
        ++placesPerRoomNetwork[roomNetwork (room, address)];
    }
    return verdict;
}

// Needs the same room and address as the reservation, since they form the keys. The room itself
// stays, even if empty, until a sweep removes it.
void RoomDirectory::cancelReservation (const std::string& room, const std::string& address)
{
    countDown (reservedPerRoom, room);
    countDown (reservedPerAddress, address);
    countDown (placesPerRoomNetwork, roomNetwork (room, address));
}

RoomDirectory::JoinResult RoomDirectory::join (const std::string& code,
                                               const std::string& address,
                                               const std::shared_ptr<ListenerSink>& listener,
                                               Tier tier,
                                               bool reserved,
                                               bool hearing)
{
    // The hold must be given back before the check, or the listener would be refused by its own
    // reservation: with a limit of 10, 9 listeners plus this hold already make 10.
    if (reserved)
        cancelReservation (code, address); // the place becomes the listener's

    if (const auto verdict = canJoin (code, address); verdict != JoinResult::joined)
        return verdict;

    auto& room = findOrAdd (code, address)->second;
    // The handler is told before the listener is added, while the count is still zero; later
    // listeners do not trigger it.
    if (listenedHandler && room.listenerCount() == 0)
        listenedHandler (code, true);
    room.join (listener, tier, hearing);
    ++listenersPerAddress[address];
    ++placesPerRoomNetwork[roomNetwork (code, address)];
    ++totalListeners;
    return JoinResult::joined;
}

void RoomDirectory::leave (const std::string& code, const std::string& address, const ListenerSink* listener, bool dropped,
                           Clock::time_point now)
{
    const auto found = rooms.find (code);
    // When the room does not confirm that the listener left, as for an unknown one, no counter
    // changes, so a repeated leave cannot subtract twice.
    if (found == rooms.end() || ! found->second.leave (listener, dropped, address, now))
        return;

    if (listenedHandler && found->second.listenerCount() == 0)
        listenedHandler (code, false);
    --totalListeners;
    countDown (listenersPerAddress, address);
    countDown (placesPerRoomNetwork, roomNetwork (code, address));
}

void RoomDirectory::changeTier (const std::string& code, const ListenerSink* listener, Tier tier)
{
    if (const auto found = rooms.find (code); found != rooms.end())
        found->second.changeTier (listener, tier);
}

Room::TimelineVerdict RoomDirectory::timeline (std::string_view code, const protocol::HostTimeline& timeline,
                                               const boost::asio::ip::udp::endpoint& sender, Clock::time_point now)
{
    const auto found = rooms.find (std::string (code));
    return found == rooms.end() ? Room::TimelineVerdict::notOwner : found->second.timeline (timeline, sender, now);
}

void RoomDirectory::setHearing (const std::string& code, const ListenerSink* listener, bool hearing)
{
    if (const auto found = rooms.find (code); found != rooms.end())
        found->second.setHearing (listener, hearing);
}

void RoomDirectory::report (const std::string& code, const ListenerSink* listener, listenerProtocol::ListenerReport report,
                            Clock::time_point now)
{
    if (const auto found = rooms.find (code); found != rooms.end() && config.roomView)
        found->second.report (listener, std::move (report), now);
}

void RoomDirectory::note (const std::string& code, const ListenerSink* listener, listenerProtocol::NoteRequest request)
{
    if (const auto found = rooms.find (code); found != rooms.end() && config.notes)
        found->second.note (listener, std::move (request));
}

void RoomDirectory::setViewing (const std::string& code, const ListenerSink* listener, bool open)
{
    if (const auto found = rooms.find (code); found != rooms.end() && config.roomView)
        found->second.setViewing (listener, open);
}

std::string RoomDirectory::helloFor (const std::string& code) const
{
    if (const auto found = rooms.find (code); found != rooms.end())
        return found->second.hello();
    return listenerProtocol::hello ({ .room = code, .roomView = config.roomView });
}

bool RoomDirectory::holdsStreamPlace (const std::string& code) const
{
    const auto found = rooms.find (code);
    return found != rooms.end() && found->second.owner();
}

// A room now owned by a cluster feed gives false, even if a local source is still remembered for
// it.
bool RoomDirectory::keepsForLocalSource (const std::string& code) const
{
    const auto found = rooms.find (code);
    if (found != rooms.end() && found->second.owner())
        return ! isClusterFeed (*found->second.owner());
    // A room that made way on a full node stays its owner's for the lease,
    // through every node of the cluster: its claim is kept meanwhile.
    return evictedOwners.find (code) != nullptr;
}

// Silence takes effect in steps. With a timeout of 10 s and a lease of 60 s, a local owner silent
// for 20 s no longer counts towards its sender's limit but still owns the room; at 60 s it loses
// it. A cluster feed loses it at 10 s.
void RoomDirectory::sweep (Clock::time_point now)
{
    for (auto it = rooms.begin(); it != rooms.end();)
    {
        auto& room = it->second;
        room.sweep (now);
        if (room.owner() && room.ownerQuietFor (now) >= config.ownerTimeout)
            countForSender (room, false);
        const auto lapsesAfter = room.owner() && isClusterFeed (*room.owner()) ? config.ownerTimeout : config.ownerLease;
        if (room.owner() && room.ownerQuietFor (now) >= lapsesAfter)
            release (room); // nobody is kept out any more

        // A reserved room is kept although it is empty, because an upgrade is under way for it.
        // The iterator moves on before the erase, which would invalidate it.
        if (room.isEmpty() && countIn (reservedPerRoom, it->first) == 0)
            erase (it++);
        else
            ++it;
    }

    evictedOwners.forgetSilentSince (now - config.ownerLease);
    // Comes last, so the list reflects the releases and removals above and starts again from its
    // front.
    listEvictionCandidates (now);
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
    // The map has no stable order, so sorting by code keeps the output the same from one call to
    // the next.
    std::sort (result.begin(), result.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });
    return result;
}
} // namespace orra::relay
