// SPDX-License-Identifier: AGPL-3.0-or-later
#include "RoomRegistry.h"

#include <OpusFrame.h>

#include <algorithm>
#include <chrono>

namespace orra::relay
{
RoomRegistry::RoomRegistry (const RelayConfig& configToUse, Metrics& metricsToUse, LogSink logToUse,
                            EncoderFactory makeEncoderToUse)
    : config (configToUse), metrics (metricsToUse), log (std::move (logToUse)), makeEncoder (std::move (makeEncoderToUse))
{
}

const char* RoomRegistry::toString (IngestResult result)
{
    // There is no default case, so a compiler that checks enum switches can point at a result
    // missing here; the return below covers values outside the enum.
    switch (result)
    {
        case IngestResult::forwarded:       return "forwarded";
        case IngestResult::notOwner:        return "not_owner";
        case IngestResult::roomLimit:       return "room_limit";
        case IngestResult::senderRoomLimit: return "sender_room_limit";
        case IngestResult::roomTooLong:     return "room_too_long";
        case IngestResult::rateUnplayable:  return "rate_unplayable";
        case IngestResult::late:            return "late";
    }
    return "unknown";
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

// Takes a packet through the room lookup, the ownership rules and the sequence check, then hands
// it to deliverToTier and encodeTiers. claim and release do the owner's bookkeeping on the way.
// Only a forwarded packet counts in the room's packets.
RoomRegistry::IngestResult RoomRegistry::ingest (const protocol::PacketView& packet,
                                                 const boost::asio::ip::address& sender,
                                                 const SharedBytes& datagram,
                                                 Clock::time_point now,
                                                 Origin origin)
{
    if (packet.roomCode.size() > maxRoomCodeLength)
        return IngestResult::roomTooLong;

    if (packet.sampleRate < protocol::minPlayableSampleRate)
        return IngestResult::rateUnplayable;

    auto found = rooms.find (std::string (packet.roomCode));

    if (found == rooms.end())
    {
        // Only a new room is held to the limit; rooms that exist keep taking packets when the
        // registry is full.
        if (rooms.size() >= config.maxRooms)
            return IngestResult::roomLimit;

        const std::string code (packet.roomCode);
        found = rooms.emplace (code, Room { .code = code }).first;
    }

    auto& room = found->second;

    // Another address may take the room only once the owner has been silent
    // for the owner timeout. The same address on a new port is the owner
    // (a reopened socket, a NAT that moved it).
    if (room.owner && *room.owner != sender)
    {
        // With a timeout of 5000 ms, another address is refused 4999 ms after the last packet and
        // may take over at 5000.
        if (now - room.lastPacket < config.ownerTimeout)
            return IngestResult::notOwner;

        // Clears the owner, so that the code below treats this sender as a new one, and gives the
        // old sender's place back.
        release (room);
    }

    const bool newOwner = ! room.owner;
    if (newOwner)
    {
        // With a limit of 16, a source that owns 16 rooms is refused a 17th. Packets of another
        // origin skip this check, although claim counts their rooms too.
        if (const auto owned = roomsPerSender.find (sender.to_string());
            origin == Origin::source && owned != roomsPerSender.end() && owned->second >= config.maxRoomsPerSender)
        {
            // Nothing would hold a room without owner or listeners, so it goes at once; one with
            // listeners stays for a later sender. After the erase room dangles and must not be
            // used.
            if (room.listeners.empty())
                rooms.erase (found);
            return IngestResult::senderRoomLimit;
        }

        claim (room, sender);
    }

    // Worked out before expectedSequence and firstPacket change below, because the comparison
    // reads both.
    const bool restart = packet.sequence == 0 && ! isLateCopyOfFirstPacket (room, packet, datagram);

    if (newOwner || restart)
    {
        // The first packet seen sets the starting point, so a stream picked up at 500 counts no
        // gap. Its datagram is kept only when it is packet 0, the one a late copy is compared
        // with.
        room.expectedSequence = packet.sequence;
        room.firstPacket = packet.sequence == 0 ? datagram : nullptr;
    }
    else if (packet.sequence < room.expectedSequence)
    {
        // With 10 expected, 8 or a repeated 9 ends here, as does a late copy of packet 0. It is
        // not delivered, but it shows the source is still sending, so lastPacket moves and sweep
        // keeps the owner.
        ++room.stats.late;
        room.lastPacket = now;
        return IngestResult::late;
    }

    const bool gap = packet.sequence > room.expectedSequence;
    if (gap)
    {
        // With 10 expected and 13 received, 3 packets are missing and 14 is expected next. If 11
        // still arrives it counts as late, and the gap is not taken back.
        const auto missing = static_cast<std::uint64_t> (packet.sequence - room.expectedSequence);
        room.stats.gaps += missing;
        metrics.sequenceGaps += missing;
    }

    room.expectedSequence = packet.sequence + 1;
    room.lastPacket = now;
    ++room.stats.packets;

    // Encoders start afresh wherever the stream's timeline breaks.
    bool freshStream = newOwner || restart || gap;
    if (! room.live || room.sampleRate != packet.sampleRate)
    {
        // A room that was idle or changes rate needs fresh encoders even when the sequence runs on
        // without a gap.
        freshStream = true;
        if (room.sampleRate != packet.sampleRate)
            for (auto& state : room.tiers)
                state.failed = false; // a new rate is a new chance
        room.live = true;
        room.sampleRate = packet.sampleRate;
        // Handed out before the packet itself, so that listeners learn the rate and the live state
        // before samples that depend on them.
        broadcastText (room, helloJson (room));
    }

    // The original goes first, so its listeners do not wait for the encoders' work.
    deliverToTier (room, Tier::original, datagram);
    encodeTiers (room, packet, freshStream);

    ++metrics.packetsForwarded;
    return IngestResult::forwarded;
}

// Sequence 0 starts a stream, but a network may deliver the first packet
// again later. A copy is byte for byte the current stream's first packet and
// arrives while that stream is still young and flowing; a restart after a
// pause, or once the stream has moved on, is taken as a restart.
void RoomRegistry::encodeTiers (Room& room, const protocol::PacketView& packet, bool freshStream)
{
    for (const auto tier : allTiers)
    {
        auto& state = room.tiers[indexOf (tier)];
        // A tier is encoded once for all its listeners in the room, and not at all while it has
        // none or has failed.
        if (tier == Tier::original || state.listeners == 0 || state.failed)
            continue;

        const auto started = std::chrono::steady_clock::now();
        std::span<const SharedBytes> frames;
        try
        {
            // A new encoder is made from this very packet and needs no restart. Either way push
            // then takes the packet, and the loop below copes with any number of frames, none
            // included.
            if (state.encoder == nullptr)
            {
                state.encoder = makeEncoder (tier, packet);
                ++metrics.encodersStarted;
            }
            else if (freshStream)
            {
                state.encoder->restart (packet);
            }
            frames = state.encoder->push (packet);
        }
        catch (const EncoderError& e)
        {
            // An error from making, restarting or feeding the encoder stops this tier alone; the
            // loop goes on with the others, and the time spent on the failed try is not counted.
            failTier (room, tier, e.what());
            continue;
        }
        // Taken before the frames are delivered, so the figure holds encoding time without the
        // delivery.
        room.stats.encoderSeconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        metrics.framesEncoded[indexOf (tier)] += frames.size();

        for (const auto& frame : frames)
            deliverToTier (room, tier, frame);
    }

    releaseIdleEncoders (room);
}

// The tier's listeners are moved to the original and told why; the tier stays
// off in this room until its stream restarts or changes rate.
void RoomRegistry::failTier (Room& room, Tier tier, const std::string& why)
{
    auto& state = room.tiers[indexOf (tier)];
    // From here on join puts new listeners of this tier on the original, changeTier refuses it and
    // encodeTiers skips it, until ingest sees a new rate and clears the flag.
    state.failed = true;
    state.encoder.reset();
    ++metrics.encoderFailures;
    if (log)
        log ("room " + room.code + ": the " + relay::toString (tier) + " tier stopped (" + why + "); its "
             + std::to_string (state.listeners) + " listeners moved to original");

    // The sinks are gathered first and called last: a call may run at once and come back to change
    // the listener list, which would upset a walk over it.
    std::vector<std::shared_ptr<ListenerSink>> moved;
    for (auto& listener : room.listeners)
        if (! listener.left && listener.tier == tier)
        {
            listener.tier = Tier::original;
            moved.push_back (listener.sink);
        }

    // The counters have to follow the entries just changed, since listenersIn adds them up and
    // encodeTiers goes by them.
    room.tiers[indexOf (Tier::original)].listeners += state.listeners;
    state.listeners = 0;
    listenersChanged (room);

    const auto message = std::make_shared<const std::string> (tierJson (Tier::original, "encoder_failed"));
    for (const auto& sink : moved)
        reach (sink, [message] (ListenerSink& s)
        {
            s.tierChanged (Tier::original);
            s.deliverText (message);
        });
}

// Called where a tier may have lost its last listener. A release put off by a running delivery is
// made up for by the next forwarded packet at the latest, and a later listener gets a new encoder
// from encodeTiers.
void RoomRegistry::releaseIdleEncoders (Room& room)
{
    // Never while an encoder's frames are being delivered.
    if (room.deliveries > 0)
        return;

    for (auto& state : room.tiers)
        if (state.listeners == 0 && state.encoder != nullptr)
            state.encoder.reset();
}

bool RoomRegistry::isLateCopyOfFirstPacket (const Room& room, const protocol::PacketView& packet, const SharedBytes& datagram)
{
    // The cheap tests come first and the byte comparison last. firstPacket is null for a stream
    // picked up midway, so a packet 0 then counts as a restart.
    return packet.sequence == 0 && room.live && room.firstPacket != nullptr
           && room.expectedSequence <= duplicateFirstWindow && *room.firstPacket == *datagram;
}

void RoomRegistry::claim (Room& room, const boost::asio::ip::address& sender)
{
    // The room must have no owner here: claiming over one without release would leave the old
    // sender's count one too high for good.
    room.owner = sender;
    ++roomsPerSender[sender.to_string()];
}

void RoomRegistry::release (Room& room)
{
    if (! room.owner)
        return;

    // An entry goes when its count reaches 0, so the map holds only senders that own a room now.
    if (auto owned = roomsPerSender.find (room.owner->to_string()); owned != roomsPerSender.end() && --owned->second == 0)
        roomsPerSender.erase (owned);

    room.owner.reset();
    room.firstPacket.reset();
}

// Gives the first limit that stands in the way, without changing anything. Reserved places count
// like taken ones, so a place promised to one connection is not given to another.
RoomRegistry::JoinResult RoomRegistry::canJoin (const std::string& room, const std::string& address) const
{
    const auto found = rooms.find (room);

    if (found == rooms.end() && rooms.size() >= config.maxRooms)
        return JoinResult::roomLimit;

    const auto countIn = [] (const auto& counts, const std::string& key)
    {
        const auto entry = counts.find (key);
        return entry == counts.end() ? std::size_t { 0 } : entry->second;
    };

    // With a limit of 2000, 1990 listeners and 10 reservations make the room full. Listeners that
    // left during a running delivery count until their entries are erased.
    const auto inRoom = (found == rooms.end() ? 0 : found->second.listeners.size()) + countIn (reservedPerRoom, room);
    if (inRoom >= config.maxListenersPerRoom)
        return JoinResult::roomFull;

    if (countIn (listenersPerAddress, address) + countIn (reservedPerAddress, address) >= config.maxListenersPerAddress)
        return JoinResult::addressLimit;

    return JoinResult::joined;
}

// Holds a place until the listener joins. Each success must be matched by one cancelReservation,
// or by one join with reserved set; otherwise the place stays taken.
RoomRegistry::JoinResult RoomRegistry::reserve (const std::string& room, const std::string& address)
{
    const auto verdict = canJoin (room, address);
    if (verdict == JoinResult::joined)
    {
        ++reservedPerRoom[room];
        ++reservedPerAddress[address];
    }
    return verdict;
}

void RoomRegistry::cancelReservation (const std::string& room, const std::string& address)
{
    const auto release = [] (auto& counts, const std::string& key)
    {
        // An unknown key is ignored, but a second cancel for the same place would take away
        // another connection's reservation while the count is above zero.
        if (auto entry = counts.find (key); entry != counts.end() && --entry->second == 0)
            counts.erase (entry);
    };
    release (reservedPerRoom, room);
    release (reservedPerAddress, address);
}

RoomRegistry::JoinResult RoomRegistry::join (const std::string& code,
                                             const std::string& address,
                                             const std::shared_ptr<ListenerSink>& listener,
                                             Tier tier,
                                             bool reserved)
{
    // This has to come before canJoin, which counts reservations: with a limit of 64, 63 listeners
    // and this one's own reservation would already read as full. If the join is refused after all,
    // the reservation is gone too.
    if (reserved)
        cancelReservation (code, address); // the place becomes the listener's

    if (const auto verdict = canJoin (code, address); verdict != JoinResult::joined)
        return verdict;

    auto& room = rooms.try_emplace (code, Room { .code = code }).first->second;
    // The listener is not turned away for a failed tier; the tier message below tells it which one
    // it got.
    if (room.tiers[indexOf (tier)].failed)
        tier = Tier::original;
    // Asked before the counter goes up, so the handler hears only of the step from no listeners to
    // one.
    if (listenedHandler && listenersIn (room) == 0)
        listenedHandler (code, true);
    room.listeners.push_back ({ listener, tier });
    ++room.tiers[indexOf (tier)].listeners;
    listenersChanged (room);
    // Both texts are built here, while the room can be read; the call itself may run later on
    // another loop and must not touch the room.
    reach (listener, [tier, hello = std::make_shared<const std::string> (helloJson (room)),
                      tierMessage = std::make_shared<const std::string> (tierJson (tier))] (ListenerSink& sink)
    {
        sink.tierChanged (tier);
        sink.deliverText (hello);
        sink.deliverText (tierMessage);
    });
    ++listenersPerAddress[address];
    ++totalListeners;
    return JoinResult::joined;
}

// Gives a null room when the code is unknown or the listener is absent or has already left. The
// iterator holds only until the list next changes.
std::pair<RoomRegistry::Room*, std::vector<RoomRegistry::Listener>::iterator>
RoomRegistry::findListener (const std::string& code, const ListenerSink* listener)
{
    const auto found = rooms.find (code);
    if (found == rooms.end())
        return { nullptr, {} };

    auto& room = found->second;
    const auto it = std::find_if (room.listeners.begin(), room.listeners.end(),
                                  [listener] (const Listener& l) { return l.sink.get() == listener && ! l.left; });
    return { it == room.listeners.end() ? nullptr : &room, it };
}

void RoomRegistry::leave (const std::string& code, const std::string& address, const ListenerSink* listener)
{
    const auto [found, it] = findListener (code, listener);
    // A second leave of the same listener ends here, so no counter is taken down twice.
    if (found == nullptr)
        return;

    auto& room = *found;

    // The entry's tier is read before the entry can be erased further down.
    --room.tiers[indexOf (it->tier)].listeners;
    listenersChanged (room);
    if (listenedHandler && listenersIn (room) == 0)
        listenedHandler (code, false);

    // While sinks are being called, the list stays as it is and the sink
    // stays alive; the entry goes when the last delivery returns.
    if (room.deliveries > 0)
    {
        it->left = true;
        room.someoneLeft = true;
    }
    else
    {
        room.listeners.erase (it);
        releaseIdleEncoders (room);
    }

    // The room stays even when its last listener goes; sweep erases it once it has no owner
    // either.
    --totalListeners;

    if (auto perAddress = listenersPerAddress.find (address); perAddress != listenersPerAddress.end() && --perAddress->second == 0)
        listenersPerAddress.erase (perAddress);
}

void RoomRegistry::changeTier (const std::string& code, const ListenerSink* listener, Tier tier)
{
    const auto [found, it] = findListener (code, listener);
    if (found == nullptr)
        return;

    auto& room = *found;

    if (room.tiers[indexOf (tier)].failed)
    {
        // The listener keeps its present tier, and the message names that tier along with the
        // reason.
        reach (it->sink, [message = std::make_shared<const std::string> (tierJson (it->tier, "tier_unavailable"))] (
                             ListenerSink& sink) { sink.deliverText (message); });
        return;
    }

    // The two counters and the entry's tier change together. Asking for the tier already in use
    // nets out to zero and is still confirmed.
    --room.tiers[indexOf (it->tier)].listeners;
    ++room.tiers[indexOf (tier)].listeners;
    it->tier = tier;
    listenersChanged (room);
    reach (it->sink, [tier, message = std::make_shared<const std::string> (tierJson (tier))] (ListenerSink& sink)
    {
        sink.tierChanged (tier);
        sink.deliverText (message);
    });
    releaseIdleEncoders (room);
}

template <typename Deliver>
void RoomRegistry::forEachListener (Room& room, Deliver&& deliver, std::optional<Tier> onlyTier)
{
    // A count rather than a flag, because a sink's call may start another delivery in the same
    // room.
    ++room.deliveries;

    // By index: a listener that joins meanwhile may grow the list, and gets
    // the next packet rather than this one.
    for (std::size_t i = 0, count = room.listeners.size(); i < count; ++i)
    {
        if (room.listeners[i].left || (onlyTier && room.listeners[i].tier != *onlyTier))
            continue;

        deliver (room.listeners[i].sink);
    }

    // Only the outermost delivery clears out those who left; an inner one that erased entries
    // would shift the indexes of the loop around it.
    if (--room.deliveries == 0 && room.someoneLeft)
    {
        room.someoneLeft = false;
        std::erase_if (room.listeners, [] (const Listener& l) { return l.left; });
        releaseIdleEncoders (room);
    }
}

std::size_t RoomRegistry::listenersIn (const Room& room)
{
    // Added up from the tiers' counters rather than taken from the list's size, which still
    // includes listeners that left during a delivery.
    std::size_t count = 0;
    for (const auto& state : room.tiers)
        count += state.listeners;
    return count;
}

// The per-loop lists hold their sessions: they go as soon as they are out of date.
void RoomRegistry::listenersChanged (Room& room)
{
    room.sinksByLoopStale = true;
    // Posts already queued hold their own reference to the old list, so a listener that has just
    // left may still be handed a packet.
    for (auto& perLoop : room.sinksByLoop)
        perLoop.clear();
}

template <typename Call>
void RoomRegistry::reach (const std::shared_ptr<ListenerSink>& sink, Call&& call)
{
    // Without loops the call runs at once, inside the caller. Otherwise it runs later with its own
    // reference to the sink, so it must own what it captures; a reference to a local would dangle.
    if (loops == nullptr)
        call (*sink);
    else
        loops->post (sink->loop(), [sink, call = std::forward<Call> (call)] { call (*sink); });
}

void RoomRegistry::deliverToTier (Room& room, Tier tier, const SharedBytes& bytes)
{
    if (loops == nullptr)
    {
        forEachListener (room, [&bytes] (const std::shared_ptr<ListenerSink>& sink) { sink->deliverPacket (bytes); }, tier);
        return;
    }

    // Rebuilt at the next packet rather than at each change, so ten joins between two packets cost
    // one rebuild.
    if (room.sinksByLoopStale)
    {
        room.sinksByLoopStale = false;
        std::array<std::vector<std::vector<std::shared_ptr<ListenerSink>>>, tierCount> lists;
        for (auto& perLoop : lists)
            perLoop.resize (loops->count());
        for (const auto& listener : room.listeners)
            if (! listener.left)
                lists[indexOf (listener.tier)][listener.sink->loop()].push_back (listener.sink);

        for (const auto t : allTiers)
        {
            auto& target = room.sinksByLoop[indexOf (t)];
            target.assign (loops->count(), nullptr);
            // A loop without listeners for the tier keeps a null entry and gets no post: with four
            // loops and listeners on two of them, a packet costs two posts.
            for (std::size_t loop = 0; loop < target.size(); ++loop)
                if (auto& sinks = lists[indexOf (t)][loop]; ! sinks.empty())
                    target[loop] = std::make_shared<const std::vector<std::shared_ptr<ListenerSink>>> (std::move (sinks));
        }
    }

    // Each loop gets the packet once, with its own listeners for it.
    const auto& perLoop = room.sinksByLoop[indexOf (tier)];
    for (std::size_t loop = 0; loop < perLoop.size(); ++loop)
        if (perLoop[loop] != nullptr)
            loops->post (loop, [sinks = perLoop[loop], bytes]
            {
                for (const auto& sink : *sinks)
                    sink->deliverPacket (bytes);
            });
}

std::string RoomRegistry::helloJson (const Room& room)
{
    // The original's bitrate is its samples' (the packets' headers add 2%).
    const auto originalBitrate = static_cast<long long> (room.sampleRate) * protocol::channelsPerPacket * 32;
    std::string tiers;
    for (const auto tier : allTiers)
    {
        const bool opus = tier != Tier::original;
        // The comma goes before each entry but the first. A failed tier is still listed, with
        // available set to false. The original's bitrate comes from the rate: 48000 Hz with two
        // channels would give 3072000.
        tiers += std::string (tiers.empty() ? "" : ",") + "{\"name\":\"" + relay::toString (tier) + "\",\"codec\":\""
                 + (opus ? "opus" : "pcm-f32") + "\",\"bitrate\":"
                 + std::to_string (opus ? static_cast<long long> (tierBitrate (tier)) : originalBitrate)
                 + ",\"available\":" + (room.tiers[indexOf (tier)].failed ? "false" : "true") + "}";
    }

    // Room codes hold only [a-z0-9_-], so they need no JSON escaping.
    return "{\"type\":\"hello\",\"room\":\"" + room.code + "\",\"sampleRate\":" + std::to_string (room.sampleRate)
           + ",\"channels\":" + std::to_string (protocol::channelsPerPacket)
           + ",\"framesPerPacket\":" + std::to_string (protocol::framesPerPacket)
           + ",\"live\":" + (room.live ? "true" : "false") + ",\"tiers\":[" + tiers + "]}";
}

std::string RoomRegistry::tierJson (Tier tier, const std::string& reason)
{
    // The reason is written unescaped, so callers must pass plain words without quotes or
    // backslashes.
    std::string json = std::string ("{\"type\":\"tier\",\"tier\":\"") + relay::toString (tier) + "\"";
    // The Opus figures are those of the encoded stream, whose sample rate is fixed and need not
    // match the room's.
    if (tier != Tier::original)
        json += ",\"codec\":\"opus\",\"bitrate\":" + std::to_string (tierBitrate (tier)) + ",\"sampleRate\":"
                + std::to_string (protocol::opusSampleRate) + ",\"frameSamples\":"
                + std::to_string (protocol::opusFrameSamples) + ",\"preSkip\":" + std::to_string (protocol::opusPreSkip);
    if (! reason.empty())
        json += ",\"reason\":\"" + reason + "\"";
    return json + "}";
}

std::size_t RoomRegistry::encoderCount() const
{
    std::size_t count = 0;
    for (const auto& [code, room] : rooms)
        for (const auto& state : room.tiers)
            count += state.encoder != nullptr ? 1 : 0;
    return count;
}

std::array<std::size_t, tierCount> RoomRegistry::listenersPerTier() const
{
    std::array<std::size_t, tierCount> counts {};
    for (const auto& [code, room] : rooms)
        for (const auto tier : allTiers)
            counts[indexOf (tier)] += room.tiers[indexOf (tier)].listeners;
    return counts;
}

std::string RoomRegistry::helloFor (const std::string& code) const
{
    if (const auto found = rooms.find (code); found != rooms.end())
        return helloJson (found->second);

    // An unknown code is answered from a temporary room, so asking does not add one to the
    // registry or use up its limit.
    return helloJson (Room { .code = code });
}

void RoomRegistry::broadcastText (Room& room, const std::string& text)
{
    if (room.listeners.empty())
        return;

    // One string is shared by all the listeners; each posted call holds a reference to it, so it
    // lasts until the last one has run.
    const auto shared = std::make_shared<const std::string> (text);
    forEachListener (room, [this, &shared] (const std::shared_ptr<ListenerSink>& sink)
                     { reach (sink, [shared] (ListenerSink& s) { s.deliverText (shared); }); });
}

void RoomRegistry::sweep (Clock::time_point now)
{
    for (auto it = rooms.begin(); it != rooms.end();)
    {
        auto& room = it->second;

        // Both timeouts run from lastPacket. With 1500 and 5000 ms, a silent room stops being live
        // after 1.5 s, but its owner keeps it until 5 s have passed.
        if (room.live && now - room.lastPacket >= config.streamIdleAfter)
        {
            // The next forwarded packet finds the room not live, restarts the encoders and
            // announces the stream again.
            room.live = false;
            broadcastText (room, helloJson (room));
        }

        if (room.owner && now - room.lastPacket >= config.ownerTimeout)
            release (room);

        // Tested after the release above, so a silent room without listeners goes in the same
        // sweep that frees its owner.
        if (room.listeners.empty() && ! room.owner)
            it = rooms.erase (it);
        else
            ++it;
    }
}

void RoomRegistry::goAwayAll()
{
    // Gathered before any is called, since a sink told to go may leave at once and change the list
    // being walked.
    std::vector<std::shared_ptr<ListenerSink>> everyone;
    for (auto& [code, room] : rooms)
        for (const auto& listener : room.listeners)
            if (! listener.left)
                everyone.push_back (listener.sink);

    for (const auto& listener : everyone)
        reach (listener, [] (ListenerSink& sink) { sink.goAway(); });
}

std::vector<std::pair<std::string, RoomFigures>> RoomRegistry::allStats() const
{
    std::vector<std::pair<std::string, RoomFigures>> result;
    result.reserve (rooms.size());

    for (const auto& [code, room] : rooms)
    {
        auto stats = room.stats;
        // Counted afresh into the copy, without those who left during a delivery; the room's own
        // figures are not touched.
        stats.listeners = static_cast<std::size_t> (
            std::count_if (room.listeners.begin(), room.listeners.end(), [] (const Listener& l) { return ! l.left; }));
        result.emplace_back (code, stats);
    }

    // Sorted by room code, so that repeated calls list the rooms in the same order whatever order
    // the map gives.
    std::sort (result.begin(), result.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });
    return result;
}
} // namespace orra::relay
