// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// One listener's WebSocket, written once for plain TCP and for TLS.

#include "listeners/ListenerProtocol.h"
#include "listeners/ListenerQueue.h"
#include "listeners/ServerContext.h"
#include "rooms/RoomDirectory.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

namespace orra::relay
{
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <typename Stream>
inline constexpr bool isTls = std::is_same_v<Stream, TlsStream>;

//==============================================================================
// One listener: its WebSocket, its queue (ListenerQueue: drop-oldest, and a
// hard disconnect when it keeps falling behind) and its tier requests.
template <typename Stream>
class WebSocketSession final : public ListenerSink,
                               public std::enable_shared_from_this<WebSocketSession<Stream>>
{
public:
    WebSocketSession (Stream&& stream, ServerContext& contextToUse, std::string roomToJoin, std::string clientToUse,
                      ConnectionLimiter::Slot slotToHold, std::size_t loopToRunOn)
        : ws (std::move (stream)), context (contextToUse), room (std::move (roomToJoin)), client (std::move (clientToUse)),
          slot (std::move (slotToHold)), loopIndex (loopToRunOn),
          queue (context.config.listenerQueuePackets, context.config.listenerMaxDrops)
    {
    }

    std::size_t loop() const override { return loopIndex; }

    void run (http::request<http::empty_body> request)
    {
        const auto target = request.target();
        const std::string_view targetText (target.data(), target.size());
        requestedTier = tierRequestedIn (targetText);
        wantsAudio = queryValue (targetText, "audio") != "off";
        beast::get_lowest_layer (ws).expires_never();
        // A quiet peer is pinged at half the idle timeout; one that answers
        // nothing, not even a pong, is closed: a dead peer holds no place.
        auto timeouts = websocket::stream_base::timeout::suggested (beast::role_type::server);
        timeouts.idle_timeout = context.config.webSocketIdleTimeout;
        timeouts.keep_alive_pings = true;
        ws.set_option (timeouts);
        ws.set_option (websocket::stream_base::decorator ([] (websocket::response_type& response)
                                                          { response.set (http::field::server, "orra-quelto-relay"); }));
        ws.read_message_max (context.config.maxWebSocketMessageBytes);
        ws.auto_fragment (false);
        ws.async_accept (request, beast::bind_front_handler (&WebSocketSession::onAccept, this->shared_from_this()));
    }

    void deliverPacket (const SharedBytes& datagram) override
    {
        if (closed)
            return;

        const auto pushed = queue.pushPacket (datagram);
        if (pushed != ListenerQueue::Pushed::queued)
            ++context.metrics.listenerQueueDrops;
        if (pushed == ListenerQueue::Pushed::tooSlow)
        {
            ++context.metrics.listenersDisconnectedSlow;
            abandon();
            return;
        }
        scheduleWrite();
    }

    void tierChanged (Tier newTier) override { tier = newTier; }

    void deliverText (const SharedText& message) override
    {
        if (closed)
            return;

        queue.pushText (message);
        scheduleWrite();
    }

    // Says "going away" (1001) after the packet being written, so the page
    // can tell a restart of the relay from a network fault.
    void goAway() override { closeWith (websocket::close_code::going_away); }

private:
    static constexpr std::chrono::milliseconds minChangeInterval { 250 };

    // Everything the session asks of the rooms runs on the control loop; what
    // the rooms tell it comes back on this session's loop.
    template <typename Work>
    void onControlLoop (Work&& work)
    {
        boost::asio::dispatch (context.control, [self = this->shared_from_this(), work = std::forward<Work> (work)] { work (*self); });
    }

    void onAccept (beast::error_code error)
    {
        if (error)
        {
            // The place held for this upgrade goes back.
            onControlLoop ([] (WebSocketSession& self) { self.context.rooms.cancelReservation (self.room, self.client); });
            return;
        }

        onControlLoop ([tier = requestedTier.value_or (Tier::original), hearing = wantsAudio] (WebSocketSession& self)
        {
            const auto verdict = self.context.rooms.join (self.room, self.client, self.shared_from_this(), tier, true, hearing);
            if (verdict != RoomDirectory::JoinResult::joined)
                ++self.context.metrics.listenersRefused[RoomDirectory::toString (verdict)];
            boost::asio::dispatch (self.ws.get_executor(), [self = self.shared_from_this(), verdict] { self->onJoined (verdict); });
        });
    }

    void onJoined (RoomDirectory::JoinResult verdict)
    {
        if (verdict != RoomDirectory::JoinResult::joined)
        {
            // Another listener took the last place while this one was upgrading.
            if (std::exchange (closed, true))
                return;
            ws.async_close (websocket::close_code::try_again_later,
                            [self = this->shared_from_this()] (beast::error_code) {});
            return;
        }

        joined = true;
        if (closed)
        {
            // Gone while the join was on its way.
            leaveRoom();
            return;
        }
        ++context.metrics.listenersAccepted;
        if (! requestedTier)
            deliverText (listenerProtocol::error (listenerProtocol::Error::unknownTier));
        readNext();
    }

    // The value of key in the target's query; nullopt when it has none.
    static std::optional<std::string_view> queryValue (std::string_view target, std::string_view key)
    {
        const auto query = target.find ('?');
        if (query == std::string_view::npos)
            return std::nullopt;

        auto rest = target.substr (query + 1);
        while (! rest.empty())
        {
            const auto end = rest.find ('&');
            const auto pair = rest.substr (0, end);
            if (pair.size() > key.size() && pair.starts_with (key) && pair[key.size()] == '=')
                return pair.substr (key.size() + 1);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr (end + 1);
        }
        return std::nullopt;
    }

    // The tier asked for in the query (?tier=high); nullopt for a name the
    // relay does not know; the original when none is asked for.
    static std::optional<Tier> tierRequestedIn (std::string_view target)
    {
        const auto name = queryValue (target, "tier");
        return name ? tierFromName (*name) : Tier::original;
    }

    // A listener may ask for another tier, report how it hears the stream,
    // and say whether its page shows the room view. Other texts are ignored.
    void onListenerMessage()
    {
        if (! ws.got_text())
        {
            onIgnored();
            return;
        }

        const auto data = readBuffer.cdata();
        const auto request = listenerProtocol::readRequest (
            std::string_view (static_cast<const char*> (data.data()), data.size()));
        std::visit ([this] (auto&& message) { onRequest (std::move (message)); }, std::move (request));
    }

    void onRequest (listenerProtocol::Ignored) { onIgnored(); }

    // A text of a type this relay does not know, or a binary frame: a page
    // sends neither, so each takes a report's turn, and costs no more than a
    // report can.
    void onIgnored()
    {
        ++context.metrics.listenerMessagesIgnored;
        const auto now = Clock::now();
        if (now - lastReport < context.config.minReportInterval)
            refuse (listenerProtocol::Error::reportTooFrequent);
        else
            lastReport = now;
    }

    void onRequest (listenerProtocol::TierRequest request)
    {
        if (! request.tier)
        {
            deliverText (listenerProtocol::error (listenerProtocol::Error::unknownTier));
            return;
        }

        // Each change may start an encoder: a person changes tiers at human
        // speed, a script flipping them every packet is refused.
        const auto now = Clock::now();
        if (now - lastTierChange < minChangeInterval)
        {
            ++context.metrics.tierChangesRefused;
            deliverText (listenerProtocol::error (listenerProtocol::Error::tooManyTierChanges));
            return;
        }
        lastTierChange = now;
        onControlLoop ([tier = *request.tier] (WebSocketSession& self) { self.context.rooms.changeTier (self.room, &self, tier); });
    }

    void onRequest (listenerProtocol::ListenerReport report)
    {
        if (! context.config.roomView)
            return;
        const auto now = Clock::now();
        if (now - lastReport < context.config.minReportInterval)
        {
            refuse (listenerProtocol::Error::reportTooFrequent);
            return;
        }
        lastReport = now;
        ++context.metrics.roomReports;
        onControlLoop ([report = std::move (report)] (WebSocketSession& self)
                       { self.context.rooms.report (self.room, &self, report); });
    }

    void onRequest (listenerProtocol::ViewRequest request)
    {
        if (! context.config.roomView)
            return;
        // Opening the view sends the latest summary: at human speed only.
        const auto now = Clock::now();
        if (now - lastViewChange < minChangeInterval)
        {
            refuse (listenerProtocol::Error::reportTooFrequent);
            return;
        }
        lastViewChange = now;
        onControlLoop ([open = request.open] (WebSocketSession& self) { self.context.rooms.setViewing (self.room, &self, open); });
    }

    // Listen and Stop: each may start or stop an encoder, so changes are
    // applied at human speed; one that comes sooner waits its turn, and only
    // the latest wish is applied then.
    void onRequest (listenerProtocol::AudioRequest request)
    {
        wantsAudio = request.on;
        if (Clock::now() - audioAppliedAt >= minChangeInterval)
        {
            applyAudio();
            return;
        }
        if (closedForFlooding() || audioChangeWaiting)
            return;
        audioChangeWaiting = true;
        audioTimer.expires_at (audioAppliedAt + minChangeInterval);
        audioTimer.async_wait ([self = this->shared_from_this()] (beast::error_code error)
        {
            self->audioChangeWaiting = false;
            if (! error && ! self->closed)
                self->applyAudio();
        });
    }

    void applyAudio()
    {
        audioAppliedAt = Clock::now();
        onControlLoop ([on = wantsAudio] (WebSocketSession& self) { self.context.rooms.setHearing (self.room, &self, on); });
    }

    void onRequest (listenerProtocol::PingRequest)
    {
        const auto now = Clock::now();
        if (now - lastPing < context.config.minReportInterval)
        {
            refuse (listenerProtocol::Error::reportTooFrequent);
            return;
        }
        lastPing = now;
        deliverText (listenerProtocol::pong());
    }

    // A note: one per minNoteInterval from a page; the room keeps it, or
    // says it is full.
    void onRequest (listenerProtocol::NoteRequest request)
    {
        if (! context.config.notes)
        {
            refuse (listenerProtocol::Error::notesOff);
            return;
        }
        const auto now = Clock::now();
        if (now - lastNote < context.config.minNoteInterval)
        {
            refuse (listenerProtocol::Error::noteTooFrequent);
            return;
        }
        lastNote = now;
        onControlLoop ([request = std::move (request)] (WebSocketSession& self)
                       { self.context.rooms.note (self.room, &self, request); });
    }

    void onRequest (listenerProtocol::Error refusal)
    {
        if (refusal >= listenerProtocol::Error::noteMalformed)
        {
            refuse (context.config.notes ? refusal : listenerProtocol::Error::notesOff);
            return;
        }
        if (! context.config.roomView)
            return;
        refuse (refusal);
    }

    // A report or view request refused: counted, and the page told why. A
    // connection that keeps sending too fast is closed: its messages would
    // otherwise cost a parse each, at whatever rate it can send them.
    void refuse (listenerProtocol::Error refusal)
    {
        if (refusal >= listenerProtocol::Error::noteMalformed)
        {
            // A note refused is a person's words not kept: always told, and
            // too frequent ones count towards the flood bound.
            ++context.metrics.notesRefused[static_cast<std::size_t> (refusal) - static_cast<std::size_t> (listenerProtocol::Error::noteMalformed)];
            if (refusal == listenerProtocol::Error::noteTooFrequent && closedForFlooding())
                return;
            deliverText (listenerProtocol::error (refusal));
            return;
        }
        const auto reason = static_cast<std::size_t> (refusal) - static_cast<std::size_t> (listenerProtocol::Error::reportMalformed);
        ++context.metrics.roomReportsRefused[std::min (reason, context.metrics.roomReportsRefused.size() - 1)];
        if (refusal == listenerProtocol::Error::reportTooFrequent && closedForFlooding())
            return;
        deliverText (listenerProtocol::error (refusal));
    }

    // Counts one message too soon; closes the connection once there have
    // been too many of them in a minute.
    bool closedForFlooding()
    {
        if (! tooFrequentPastBound())
            return false;
        ++context.metrics.listenersDisconnectedFlooding;
        closeWith (websocket::close_reason (websocket::close_code::policy_error, "too many messages"));
        return true;
    }

    bool tooFrequentPastBound()
    {
        const auto now = Clock::now();
        if (now - tooFrequentWindowStart >= std::chrono::minutes (1))
        {
            tooFrequentWindowStart = now;
            tooFrequentInWindow = 0;
        }
        return ++tooFrequentInWindow > context.config.maxTooFrequentPerMinute;
    }

    // Leaves the room and closes with a reason after what is being written;
    // reads nothing more meanwhile.
    void closeWith (const websocket::close_reason& reason)
    {
        if (std::exchange (closed, true))
            return;
        leaveRoom();
        beast::get_lowest_layer (ws).expires_after (std::chrono::milliseconds (400));
        ws.async_close (reason, [self = this->shared_from_this()] (beast::error_code) {});
    }

    // Reading keeps control frames flowing, notices when the listener goes
    // away, and takes its tier requests.
    void readNext()
    {
        ws.async_read (readBuffer, beast::bind_front_handler (&WebSocketSession::onRead, this->shared_from_this()));
    }

    void onRead (beast::error_code error, std::size_t)
    {
        if (error)
        {
            closed = true;
            // A close the page sent is a goodbye; anything else broke.
            leaveRoom (error != websocket::error::closed);
            return;
        }

        if (joined)
            onListenerMessage();
        readBuffer.consume (readBuffer.size());
        if (closed)
            return;
        // A listener whose replies pile up unread is not read either: what
        // it sends waits in its own socket, not in this relay's memory.
        if (queue.texts() >= context.config.maxTextsWaiting)
        {
            readPaused = true;
            ++context.metrics.listenerReadsPaused;
            return;
        }
        readNext();
    }

    // Writes after the current handler, so that every packet ingested in this
    // turn of the loop goes out in one write.
    void scheduleWrite()
    {
        if (writeScheduled || queue.isWriting() || closed)
            return;

        writeScheduled = true;
        boost::asio::post (ws.get_executor(), [self = this->shared_from_this()]
        {
            self->writeScheduled = false;
            self->writeNext();
        });
    }

    void writeNext()
    {
        if (queue.isWriting() || ! queue.hasWaiting() || closed)
            return;

        const auto batch = queue.startWrite();
        ws.binary (batch.binary);
        ws.async_write (batch.buffers, beast::bind_front_handler (&WebSocketSession::onWrite, this->shared_from_this()));
        // Beast's stream has no write timeout of its own.
        writeTimer.expires_after (context.config.stuckWriteTimeout);
        writeTimer.async_wait ([self = this->shared_from_this()] (beast::error_code error)
        {
            if (error || self->closed)
                return;
            ++self->context.metrics.listenersDisconnectedStuck;
            self->abandon();
        });
    }

    void onWrite (beast::error_code error, std::size_t bytes)
    {
        writeTimer.cancel();
        queue.writeDone();
        if (readPaused && ! closed && queue.texts() < context.config.maxTextsWaiting)
        {
            readPaused = false;
            readNext();
        }

        if (error)
        {
            abandon();
            return;
        }

        ++context.metrics.messagesSent;
        context.metrics.bytesSent += bytes;
        context.metrics.bytesSentPerTier[indexOf (tier)] += bytes;
        writeNext();
    }

    // Drops the connection without a goodbye: the listener is too slow or gone.
    // May run inside a delivery, which holds a snapshot of the room's listeners.
    void abandon()
    {
        if (closed)
            return;

        closed = true;
        leaveRoom (true);
        // A reset, not a graceful close: the kernel would otherwise keep the
        // unsent backlog of a listener that never reads for minutes.
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer (ws).socket();
        socket.set_option (boost::asio::socket_base::linger (true, 0), ignored);
        socket.close (ignored);
    }

    // dropped: the connection broke (the page may be back in a moment).
    void leaveRoom (bool dropped = false)
    {
        if (joined)
        {
            joined = false;
            onControlLoop ([dropped] (WebSocketSession& self) { self.context.rooms.leave (self.room, self.client, &self, dropped); });
        }
    }

    websocket::stream<Stream> ws;
    ServerContext& context;
    const std::string room;
    const std::string client;
    const ConnectionLimiter::Slot slot;
    const std::size_t loopIndex;
    ListenerQueue queue;
    beast::flat_buffer readBuffer;
    boost::asio::steady_timer writeTimer { ws.get_executor() };
    std::optional<Tier> requestedTier = Tier::original;
    Tier tier = Tier::original;
    Clock::time_point lastTierChange {};
    Clock::time_point lastReport {};
    Clock::time_point lastNote {};
    Clock::time_point lastViewChange {};
    Clock::time_point lastPing {};
    bool wantsAudio = true;
    bool audioChangeWaiting = false;
    Clock::time_point audioAppliedAt {};
    boost::asio::steady_timer audioTimer { ws.get_executor() };
    Clock::time_point tooFrequentWindowStart {};
    std::size_t tooFrequentInWindow = 0;
    bool writeScheduled = false;
    bool readPaused = false;
    bool joined = false;
    bool closed = false;
};
} // namespace orra::relay
