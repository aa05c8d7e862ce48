// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "core/Log.h"
#include "rooms/FanOut.h"
#include "rooms/MemberList.h"
#include "core/IngestResult.h"
#include "rooms/RoomNotes.h"
#include "rooms/RoomTiers.h"
#include "rooms/RoomView.h"
#include "rooms/UploadWindow.h"
#include "core/Metrics.h"
#include "core/RelayConfig.h"
#include "tiers/Tiers.h"

#include <StreamPacket.h>

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orra::relay
{
using EncoderFactory = std::function<std::unique_ptr<TierEncoder> (Tier, const protocol::PacketView& firstPacket)>;

// What every room shares; owned by the directory of rooms.
struct RoomServices
{
    const RelayConfig& config;
    Metrics& metrics;
    const LogSink& log;
    const EncoderFactory& makeEncoder;
    ListenerLoops& loops;
};

// One room: its stream (the owner, the sequence, the rate), its listeners
// and its tiers. Lives on the control loop; reaches listeners only through
// its FanOut, and its compressed tiers through RoomTiers on its encoding loop.
//
// Each listener is on one tier. A compressed tier has one encoder while it
// has a listener, however many, and none after the last one leaves or moves.
class Room
{
public:
    Room (std::string code, RoomServices& services, std::size_t encodingLoop);
    ~Room();

    Room (const Room&) = delete;
    Room& operator= (const Room&) = delete;

    const std::string& code() const { return roomCode; }

    // Ownership: the address and port that feed the room; the directory
    // decides who may take it over (see RoomDirectory::mayFeed).
    const std::optional<boost::asio::ip::udp::endpoint>& owner() const { return ownerEndpoint; }
    // Since the owner's last packet in sequence (late packets do not count).
    Clock::duration ownerQuietFor (Clock::time_point now) const { return now - lastPacket; }
    // Whether the owner's packets came at under RelayConfig::streamingShare
    // of the declared rate while it sent, over the last whole window (the
    // owner timeout): a trickle holds no place a real stream needs.
    bool trickling() const { return tricklingWindow; }
    void claim (const boost::asio::ip::udp::endpoint& sender, Clock::time_point now);
    void release();

    // The directory's bookkeeping: whether the room counts against its
    // owner's sender limit, and the listener address charged for opening
    // it while it waits for a stream.
    bool countedForSender = false;
    std::string waitingChargedTo;

    // Whether a packet at this declared rate fits the room's packet budget
    // (RelayConfig::packetRateAllowance); takes from the budget when it does.
    bool withinPacketRate (int32_t declaredRate, Clock::time_point now);

    // A packet of the owner's stream: sequenced, fanned out, encoded.
    IngestResult accept (const protocol::PacketView& packet, const SharedBytes& datagram, Clock::time_point now,
                         bool newOwner);

    // Listeners. join tells the listener the room's hello and its tier;
    // hearing: whether it gets the stream from the start.
    void join (const std::shared_ptr<ListenerSink>& listener, Tier tier, bool hearing = true);
    // False when it was not here. dropped: its connection broke rather than
    // closed, so the page may be back in a moment.
    bool leave (const ListenerSink* listener, bool dropped = false, const std::string& address = {}, Clock::time_point now = Clock::now());
    // Moves a listener to another tier and tells it so; a tier whose encoder
    // failed in this stream is refused (the listener is told and stays).
    void changeTier (const ListenerSink* listener, Tier tier);
    bool tierFailed (Tier tier) const { return tiers[indexOf (tier)].failed; }
    // Starts or stops a listener's stream (its page pressed Listen or Stop);
    // the texts reach it either way. A tier nobody hears encodes nothing.
    void setHearing (const ListenerSink* listener, bool hearing);
    std::size_t listenerCount() const { return members.size(); }
    bool isEmpty() const { return members.empty() && ! ownerEndpoint; }

    // The owner's timeline datagram: passed on to every listener, and to
    // each that joins later, until the stream starts again. Only from the
    // owner's address and port, and at most timelinesPerSecond.
    enum class TimelineVerdict
    {
        passedOn,
        notOwner,
        tooFrequent,
    };
    TimelineVerdict timeline (const protocol::HostTimeline& timeline, const boost::asio::ip::udp::endpoint& from,
                              Clock::time_point now);

    // The room view: a listener's own figures, and whether its page shows
    // the view. Pages that show it get the room summary every
    // RelayConfig::roomViewInterval, and the latest at once.
    void report (const ListenerSink* listener, listenerProtocol::ListenerReport report, Clock::time_point now = Clock::now());
    void setViewing (const ListenerSink* listener, bool open);

    // A listener's note: kept, stamped with the host's timeline and told to
    // everyone in the room (and to each that joins later); counted, and the
    // listener told so, when the room holds all the notes it may.
    void note (const ListenerSink* listener, listenerProtocol::NoteRequest request);
    const RoomNotes& roomNotes() const { return notes; }

    // Housekeeping: says when the stream went idle.
    void sweep (Clock::time_point now);
    void goAway();

    std::string hello() const;
    std::size_t encoderCount() const;
    std::array<std::size_t, tierCount> listenersPerTier() const;
    RoomFigures figures() const;

private:
    struct TierState
    {
        std::size_t listeners = 0; // that hear it
        bool failed = false; // until the stream changes rate
    };

    // Packets of a stream this young may be late copies of its first packet.
    static constexpr int64_t duplicateFirstWindow = 64;

    bool isLateCopyOfFirstPacket (const protocol::PacketView& packet, const SharedBytes& datagram) const;
    void judgeArrivals (Clock::time_point now);
    void tellEveryoneHello (Clock::time_point now);
    bool wantsCompressedTiers() const;
    void tierFailed (Tier tier, std::uint64_t inGeneration, const std::string& why);
    // A compressed tier has no listeners left: its encoder can go.
    void releaseIdleEncoders();
    void tellEveryone (const std::string& text);
    void membersChanged();
    void publishSummary (Clock::time_point now);
    std::string summary (Clock::time_point now);

    const std::string roomCode;
    RoomServices& services;

    std::optional<boost::asio::ip::udp::endpoint> ownerEndpoint;
    SharedBytes firstPacket; // of the current stream, to tell a late copy from a restart
    Clock::time_point lastPacket {};
    int64_t expectedSequence = 0;
    int32_t sampleRate = 0;
    bool live = false;
    // Hellos after rate changes: one a second at most, the latest rate.
    static constexpr auto minHelloSpacing = std::chrono::seconds (1);
    Clock::time_point lastHelloAt {};
    bool helloWaiting = false;
    double packetTokens = services.config.packetBurst;
    Clock::time_point packetTokensAt {};
    Clock::time_point lastRateRestart {};
    // A transport changes at a person's pace, and a loop wraps a few times a
    // second at most; the plug-in also repeats it once a second.
    static constexpr double timelinesPerSecond = 20;
    double timelineTokens = timelinesPerSecond;
    Clock::time_point timelineTokensAt {};
    SharedText lastTimeline; // of the current stream
    RoomNotes notes { services.config.maxNotesPerRoom };
    Clock::time_point arrivalWindowStart {};
    std::size_t arrivalsInWindow = 0;
    bool tricklingWindow = false;
    bool encodersWaitForRate = false;
    RoomFigures stats;

    MemberList members;
    std::array<TierState, tierCount> tiers;
    std::uint64_t generation = 0; // rate changes so far
    FanOut fanOut;
    // Answers from the encoding loop find the room through this while it exists.
    std::shared_ptr<Room*> self = std::make_shared<Room*> (this);
    std::shared_ptr<RoomTiers> compressed;

    UploadWindow upload;
    RoomView view { { .rowsListed = services.config.roomViewRows,
                      .keepReconnecting = services.config.reconnectingRowKeep,
                      .reconnectingAfterReporting = services.config.reconnectingAfterReporting,
                      .reconnectingRowsPerAddress = services.config.maxReconnectingRowsPerAddress } };
    MemberList viewers;
    FanOut viewerFanOut { services.loops };
    SharedText lastSummary; // while anyone views the room
    Clock::time_point nextSummary {};
};
} // namespace orra::relay
