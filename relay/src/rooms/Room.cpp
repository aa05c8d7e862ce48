// SPDX-License-Identifier: AGPL-3.0-or-later
#include "rooms/Room.h"

#include "listeners/ListenerProtocol.h"

#include <algorithm>
#include <chrono>

namespace orra::relay
{
Room::Room (std::string code, RoomServices& servicesToUse, std::size_t encodingLoop)
    : roomCode (std::move (code)), services (servicesToUse), fanOut (services.loops)
{
    compressed = std::make_shared<RoomTiers> (encodingLoop, services,
                                              [weak = std::weak_ptr<Room*> (self)] (Tier tier, std::uint64_t inGeneration,
                                                                                  const std::string& why)
    {
        if (const auto room = weak.lock(); room != nullptr && *room != nullptr)
            (*room)->tierFailed (tier, inGeneration, why);
    });
}

Room::~Room()
{
    *self = nullptr;
    // The encoders go on their own loop, after the work already posted there.
    const auto loop = compressed->loop();
    services.loops.post (loop, [last = std::move (compressed)] {});
}

void Room::claim (const boost::asio::ip::udp::endpoint& sender, Clock::time_point now)
{
    ownerEndpoint = sender;
    lastPacket = now;
    arrivalWindowStart = now;
    arrivalsInWindow = 0;
    tricklingWindow = false;
}

// Judged over the part of the window the owner was sending in, so that a
// stream that stops is silent (see RoomDirectory), not a trickle.
void Room::judgeArrivals (Clock::time_point now)
{
    if (! ownerEndpoint || now - arrivalWindowStart < services.config.ownerTimeout)
        return;
    const auto sending = std::chrono::duration<double> (lastPacket - arrivalWindowStart).count();
    const auto declaredPerSecond = static_cast<double> (sampleRate) / protocol::framesPerPacket;
    tricklingWindow = arrivalsInWindow > 0
                      && static_cast<double> (arrivalsInWindow) < 1.0 + services.config.streamingShare * declaredPerSecond * sending;
    arrivalWindowStart = now;
    arrivalsInWindow = 0;
}

void Room::release()
{
    ownerEndpoint.reset();
    firstPacket.reset();
    lastTimeline.reset();
}

Room::TimelineVerdict Room::timeline (const protocol::HostTimeline& timeline, const boost::asio::ip::udp::endpoint& from,
                                      Clock::time_point now)
{
    if (! ownerEndpoint || *ownerEndpoint != from)
        return TimelineVerdict::notOwner;
    const auto elapsed = std::chrono::duration<double> (now - timelineTokensAt).count();
    timelineTokens = std::min (timelinesPerSecond, timelineTokens + std::max (0.0, elapsed) * timelinesPerSecond);
    timelineTokensAt = now;
    if (timelineTokens < 1.0)
        return TimelineVerdict::tooFrequent;
    timelineTokens -= 1.0;

    lastTimeline = shareText (listenerProtocol::timeline (timeline));
    notes.timeline (timeline, sampleRate);
    if (! members.empty())
        fanOut.deliverText (members.all(), lastTimeline);
    return TimelineVerdict::passedOn;
}

bool Room::withinPacketRate (int32_t declaredRate, Clock::time_point now)
{
    const auto& config = services.config;
    const auto perSecond = config.packetRateAllowance * declaredRate / protocol::framesPerPacket;
    const auto elapsed = std::chrono::duration<double> (now - packetTokensAt).count();
    packetTokens = std::min (config.packetBurst, packetTokens + std::max (0.0, elapsed) * perSecond);
    packetTokensAt = now;
    if (packetTokens < 1.0)
        return false;
    packetTokens -= 1.0;
    return true;
}

IngestResult Room::accept (const protocol::PacketView& packet, const SharedBytes& datagram, Clock::time_point now,
                           bool newOwner)
{
    const bool restart = packet.sequence == 0 && ! isLateCopyOfFirstPacket (packet, datagram);

    if (newOwner || restart)
    {
        lastTimeline.reset(); // its frames were the last stream's
        notes.streamRestarted();
        expectedSequence = packet.sequence;
        firstPacket = packet.sequence == 0 ? datagram : nullptr;
    }
    else if (packet.sequence < expectedSequence)
    {
        // Not the owner's sign of life: a replayed or stray packet must not
        // keep a silent owner's claim alive.
        ++stats.late;
        upload.late (now);
        return IngestResult::late;
    }

    const bool gap = packet.sequence > expectedSequence;
    if (gap)
    {
        const auto missing = static_cast<std::uint64_t> (packet.sequence - expectedSequence);
        stats.gaps += missing;
        services.metrics.sequenceGaps += missing;
        upload.lost (now, missing);
    }

    expectedSequence = packet.sequence + 1;
    lastPacket = now;
    ++stats.packets;
    ++arrivalsInWindow;

    // Encoders start afresh wherever the stream's timeline breaks.
    bool freshStream = newOwner || restart || gap;
    const bool rateChanged = sampleRate != packet.sampleRate;
    upload.arrived (now, packet.sequence, packet.sampleRate, newOwner || restart || ! live || rateChanged);
    if (! live || rateChanged)
    {
        freshStream = true;
        if (rateChanged)
        {
            ++generation;
            for (auto& state : tiers)
                state.failed = false; // a new rate is a new chance
        }
        const bool wasLive = std::exchange (live, true);
        sampleRate = packet.sampleRate;
        // Posted before the packet, on the same loops: every listener has
        // the stream's new hello before its first packet. A rate that flips
        // faster than that is told once a second at most (the sweep sends the
        // latest): each hello goes to every listener.
        if (! wasLive || now - lastHelloAt >= minHelloSpacing)
            tellEveryoneHello (now);
        else
            helloWaiting = true;
    }

    // A new rate makes the encoders and the resampler anew, which costs far
    // more than a packet: a stream changing rate more often than
    // RelayConfig::minEncoderRestartInterval has its compressed tiers wait (the original
    // goes on), then restart at the stream's rate by then.
    if (rateChanged)
    {
        encodersWaitForRate = now - lastRateRestart < services.config.minEncoderRestartInterval;
        if (! encodersWaitForRate)
            lastRateRestart = now;
    }
    else if (encodersWaitForRate && now - lastRateRestart >= services.config.minEncoderRestartInterval)
    {
        encodersWaitForRate = false;
        lastRateRestart = now;
        freshStream = true;
    }

    fanOut.deliver (members.all(), Tier::original, datagram);
    if (wantsCompressedTiers() && ! encodersWaitForRate)
        compressed->post (datagram, freshStream, generation, fanOut.snapshots (members.all()));

    ++services.metrics.packetsForwarded;
    return IngestResult::forwarded;
}

// Sequence 0 starts a stream, but a network may deliver the first packet
// again later. A copy is byte for byte the current stream's first packet and
// arrives while that stream is still young and flowing; a restart after a
// pause, or once the stream has moved on, is taken as a restart.
bool Room::isLateCopyOfFirstPacket (const protocol::PacketView& packet, const SharedBytes& datagram) const
{
    return packet.sequence == 0 && live && firstPacket != nullptr && expectedSequence <= duplicateFirstWindow
           && *firstPacket == *datagram;
}

bool Room::wantsCompressedTiers() const
{
    return std::any_of (allTiers.begin(), allTiers.end(), [this] (Tier tier)
                        { return tier != Tier::original && tiers[indexOf (tier)].listeners > 0 && ! tiers[indexOf (tier)].failed; });
}

// The tier's listeners are moved to the original and told why; the tier stays
// off in this room until its stream changes rate.
void Room::tierFailed (Tier tier, std::uint64_t inGeneration, const std::string& why)
{
    auto& state = tiers[indexOf (tier)];
    if (inGeneration != generation || state.failed)
        return; // a stream gone since, or told already
    state.failed = true;
    if (services.log)
        services.log ("room " + roomCode + ": the " + relay::toString (tier) + " tier stopped (" + why + "); its "
                      + std::to_string (state.listeners) + " listeners moved to original");

    const auto message = shareText (listenerProtocol::tier (Tier::original, "encoder_failed"));
    for (auto& member : members)
        if (member.tier == tier)
        {
            member.tier = Tier::original;
            fanOut.reach (member.sink, [message] (ListenerSink& sink)
            {
                sink.tierChanged (Tier::original);
                sink.deliverText (message);
            });
        }

    tiers[indexOf (Tier::original)].listeners += state.listeners;
    state.listeners = 0;
    membersChanged();
}

void Room::releaseIdleEncoders()
{
    // Frames already handed out belong to the work that carries them.
    compressed->postListenersChanged (fanOut.snapshots (members.all()));
}

void Room::join (const std::shared_ptr<ListenerSink>& listener, Tier tier, bool hearing)
{
    if (tiers[indexOf (tier)].failed)
        tier = Tier::original;

    const FanOut::Member member { listener, tier, hearing };
    if (! members.add (member))
        return; // here already
    if (hearing)
        ++tiers[indexOf (tier)].listeners;
    fanOut.joined (member);
    const auto notesMessage = notes.all().empty() ? SharedText() : shareText (listenerProtocol::notes (notes.all()));
    fanOut.reach (listener, [tier, helloMessage = shareText (hello()), tierMessage = shareText (listenerProtocol::tier (tier)),
                             timelineMessage = lastTimeline, notesMessage] (ListenerSink& sink)
    {
        sink.tierChanged (tier);
        sink.deliverText (helloMessage);
        sink.deliverText (tierMessage);
        if (timelineMessage != nullptr)
            sink.deliverText (timelineMessage);
        if (notesMessage != nullptr)
            sink.deliverText (notesMessage);
    });
}

bool Room::leave (const ListenerSink* listener, bool dropped, const std::string& address, Clock::time_point now)
{
    const auto* const member = members.find (listener);
    if (member == nullptr)
        return false;

    view.left (listener, address, member->tier, dropped, now);
    setViewing (listener, false);
    if (member->hearing)
        --tiers[indexOf (member->tier)].listeners;
    fanOut.left (*member);
    members.remove (listener);
    releaseIdleEncoders();
    return true;
}

void Room::changeTier (const ListenerSink* listener, Tier tier)
{
    auto* const it = members.find (listener);
    if (it == nullptr)
        return;

    if (tiers[indexOf (tier)].failed)
    {
        fanOut.reach (it->sink, [message = shareText (listenerProtocol::tier (it->tier, "tier_unavailable"))] (ListenerSink& sink)
                      { sink.deliverText (message); });
        return;
    }

    if (it->hearing)
    {
        --tiers[indexOf (it->tier)].listeners;
        ++tiers[indexOf (tier)].listeners;
        fanOut.moved (it->sink, it->tier, tier);
    }
    it->tier = tier;
    fanOut.reach (it->sink, [tier, message = shareText (listenerProtocol::tier (tier))] (ListenerSink& sink)
    {
        sink.tierChanged (tier);
        sink.deliverText (message);
    });
    releaseIdleEncoders();
}

void Room::setHearing (const ListenerSink* listener, bool hearing)
{
    auto* const member = members.find (listener);
    if (member == nullptr || member->hearing == hearing)
        return;

    member->hearing = hearing;
    auto& count = tiers[indexOf (member->tier)].listeners;
    count = hearing ? count + 1 : count - 1;
    fanOut.hearingChanged (*member);
    if (! hearing)
        releaseIdleEncoders();
}

void Room::membersChanged()
{
    fanOut.membersChanged();
}

void Room::note (const ListenerSink* listener, listenerProtocol::NoteRequest request)
{
    const auto* const member = members.find (listener);
    if (member == nullptr)
        return;
    const auto* kept = notes.add (std::move (request), sampleRate);
    if (kept == nullptr)
    {
        ++services.metrics.notesRefused[static_cast<std::size_t> (listenerProtocol::Error::notesFull)
                                        - static_cast<std::size_t> (listenerProtocol::Error::noteMalformed)];
        fanOut.reach (member->sink, [] (ListenerSink& sink) { sink.deliverText (listenerProtocol::error (listenerProtocol::Error::notesFull)); });
        return;
    }
    ++services.metrics.notesTaken;
    fanOut.deliverText (members.all(), shareText (listenerProtocol::note (*kept)));
}

void Room::report (const ListenerSink* listener, listenerProtocol::ListenerReport report, Clock::time_point now)
{
    if (members.find (listener) != nullptr)
        view.report (listener, std::move (report), now);
}

void Room::setViewing (const ListenerSink* listener, bool open)
{
    const auto* const member = members.find (listener);
    if (! open || member == nullptr)
    {
        if (viewers.remove (listener))
            viewerFanOut.membersChanged();
        return;
    }
    if (! viewers.add (*member))
        return;

    viewerFanOut.membersChanged();
    // The latest summary at once; made now only for the first viewer, so
    // that opening and closing the view costs no summary each time.
    if (lastSummary == nullptr)
        lastSummary = shareText (summary (Clock::now()));
    fanOut.reach (member->sink, [message = lastSummary] (ListenerSink& sink) { sink.deliverText (message); });
    ++services.metrics.roomSummariesSent;
}

std::string Room::summary (Clock::time_point now)
{
    auto stream = upload.figures (now);
    stream.live = live;
    stream.sampleRate = sampleRate;
    return view.summary (members.all(), stream, now);
}

void Room::publishSummary (Clock::time_point now)
{
    nextSummary = now + services.config.roomViewInterval;
    lastSummary = shareText (summary (now));
    viewerFanOut.deliverText (viewers.all(), lastSummary);
    services.metrics.roomSummariesSent += viewers.size();
}

void Room::tellEveryone (const std::string& text)
{
    if (! members.empty())
        fanOut.deliverText (members.all(), shareText (text));
}

void Room::sweep (Clock::time_point now)
{
    judgeArrivals (now);
    // Idle encoders are let go on their loop: by the next packet while a
    // tier still encodes, from here when none does.
    if (compressed->encoders() > 0 && ! wantsCompressedTiers())
        releaseIdleEncoders();
    if (live && now - lastPacket >= services.config.streamIdleAfter)
    {
        live = false;
        tellEveryoneHello (now);
    }
    else if (helloWaiting && now - lastHelloAt >= minHelloSpacing)
    {
        tellEveryoneHello (now);
    }
    if (viewers.empty())
        lastSummary.reset(); // nothing of anyone is kept for nobody
    else if (now >= nextSummary)
        publishSummary (now);
}

void Room::goAway()
{
    for (const auto& member : members)
        fanOut.reach (member.sink, [] (ListenerSink& sink) { sink.goAway(); });
}

void Room::tellEveryoneHello (Clock::time_point now)
{
    tellEveryone (hello());
    lastHelloAt = now;
    helloWaiting = false;
}

std::string Room::hello() const
{
    listenerProtocol::StreamState stream { .room = roomCode, .sampleRate = sampleRate, .live = live,
                                           .roomView = services.config.roomView, .notes = services.config.notes };
    for (const auto tier : allTiers)
        stream.tierAvailable[indexOf (tier)] = ! tiers[indexOf (tier)].failed;
    return listenerProtocol::hello (stream);
}

std::size_t Room::encoderCount() const
{
    return compressed->encoders();
}

std::array<std::size_t, tierCount> Room::listenersPerTier() const
{
    std::array<std::size_t, tierCount> counts {};
    for (const auto tier : allTiers)
        counts[indexOf (tier)] = tiers[indexOf (tier)].listeners;
    return counts;
}

RoomFigures Room::figures() const
{
    auto result = stats;
    result.listeners = members.size();
    result.encoderSeconds = compressed->encoderSeconds();
    return result;
}
} // namespace orra::relay
