// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// One listener's WebSocket, written once for plain TCP and for TLS.

#include "RoomRegistry.h"
#include "ServerContext.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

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
// One listener: a bounded queue of packets with drop-oldest when it is full,
// and a hard disconnect when the listener keeps falling behind.
template <typename Stream>
class WebSocketSession final : public ListenerSink,
                               public std::enable_shared_from_this<WebSocketSession<Stream>>
{
public:
    WebSocketSession (Stream&& stream, ServerContext& contextToUse, std::string roomToJoin, std::string clientToUse,
                      ConnectionLimiter::Slot slotToHold, std::size_t loopToRunOn)
        : ws (std::move (stream)), context (contextToUse), room (std::move (roomToJoin)), client (std::move (clientToUse)),
          slot (std::move (slotToHold)), loopIndex (loopToRunOn)
    {
    }

    std::size_t loop() const override { return loopIndex; }

    void run (http::request<http::empty_body> request)
    {
        const auto target = request.target();
        requestedTier = tierRequestedIn (std::string_view (target.data(), target.size()));
        beast::get_lowest_layer (ws).expires_never();
        ws.set_option (websocket::stream_base::timeout::suggested (beast::role_type::server));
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

        // What is being written has left the queue's budget: it may already
        // be in the listener's hands while this loop has yet to hear so.
        if (queue.size() - payload.size() >= context.config.listenerQueuePackets)
        {
            // Drop this listener's oldest waiting packet, never one being written.
            const auto oldest = std::find_if (queue.begin() + static_cast<std::ptrdiff_t> (payload.size()), queue.end(),
                                              [] (const Message& m) { return m.binary != nullptr; });
            if (oldest != queue.end())
                queue.erase (oldest);

            ++context.metrics.listenerQueueDrops;

            if (++dropsSinceLastWrite >= context.config.listenerMaxDrops)
            {
                ++context.metrics.listenersDisconnectedSlow;
                abandon();
                return;
            }
        }

        queue.push_back ({ datagram, nullptr });
        scheduleWrite();
    }

    void tierChanged (Tier newTier) override { tier = newTier; }

    void deliverText (const SharedText& message) override
    {
        if (closed)
            return;

        queue.push_back ({ nullptr, message });
        scheduleWrite();
    }

    // Says "going away" (1001) after the packet being written, so the page
    // can tell a restart of the relay from a network fault.
    void goAway() override
    {
        if (closed)
            return;

        closed = true;
        leaveRoom();
        beast::get_lowest_layer (ws).expires_after (std::chrono::milliseconds (400));
        ws.async_close (websocket::close_code::going_away, [self = this->shared_from_this()] (beast::error_code) {});
    }

private:
    static constexpr std::size_t maxPacketsPerMessage = 32;
    static constexpr std::chrono::milliseconds minTierChangeInterval { 250 };

    struct Message
    {
        SharedBytes binary;
        SharedText text;
    };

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
            onControlLoop ([] (WebSocketSession& self) { self.context.registry.cancelReservation (self.room, self.client); });
            return;
        }

        onControlLoop ([tier = requestedTier.value_or (Tier::original)] (WebSocketSession& self)
        {
            const auto verdict = self.context.registry.join (self.room, self.client, self.shared_from_this(), tier, true);
            if (verdict != RoomRegistry::JoinResult::joined)
                ++self.context.metrics.listenersRefused[RoomRegistry::toString (verdict)];
            boost::asio::dispatch (self.ws.get_executor(), [self = self.shared_from_this(), verdict] { self->onJoined (verdict); });
        });
    }

    void onJoined (RoomRegistry::JoinResult verdict)
    {
        if (verdict != RoomRegistry::JoinResult::joined)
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
            deliverText (unknownTierMessage());
        readNext();
    }

    // The tier asked for in the query (?tier=high); nullopt for a name the
    // relay does not know; the original when none is asked for.
    static std::optional<Tier> tierRequestedIn (std::string_view target)
    {
        const auto query = target.find ('?');
        if (query == std::string_view::npos)
            return Tier::original;

        auto rest = target.substr (query + 1);
        while (! rest.empty())
        {
            const auto end = rest.find ('&');
            const auto pair = rest.substr (0, end);
            if (pair.starts_with ("tier="))
                return tierFromName (pair.substr (5));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr (end + 1);
        }
        return Tier::original;
    }

    static SharedText unknownTierMessage()
    {
        // The name asked for is not echoed: it is the client's text.
        static const auto message = std::make_shared<const std::string> (
            R"({"type":"error","reason":"unknown_tier","message":"unknown tier: the tiers are original, high and low; staying on the current one"})");
        return message;
    }

    // A listener may ask for another tier: {"type":"tier","tier":"low"}.
    // Anything else it sends is ignored.
    void onListenerMessage()
    {
        if (! ws.got_text())
            return;

        const auto data = readBuffer.cdata();
        const auto message = nlohmann::json::parse (static_cast<const char*> (data.data()),
                                                    static_cast<const char*> (data.data()) + data.size(), nullptr, false);
        if (! message.is_object() || message.value ("type", nlohmann::json()) != "tier")
            return;

        const auto name = message.value ("tier", nlohmann::json());
        const auto wanted = name.is_string() ? tierFromName (name.get<std::string>()) : std::nullopt;
        if (! wanted)
        {
            deliverText (unknownTierMessage());
            return;
        }

        // Each change may start an encoder: a person changes tiers at human
        // speed, a script flipping them every packet is refused.
        const auto now = Clock::now();
        if (now - lastTierChange < minTierChangeInterval)
        {
            static const auto tooSoon = std::make_shared<const std::string> (
                R"({"type":"error","reason":"too_many_tier_changes","message":"tier changes come too fast: staying on the current one"})");
            ++context.metrics.tierChangesRefused;
            deliverText (tooSoon);
            return;
        }
        lastTierChange = now;
        onControlLoop ([tier = *wanted] (WebSocketSession& self) { self.context.registry.changeTier (self.room, &self, tier); });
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
            leaveRoom();
            return;
        }

        if (joined)
            onListenerMessage();
        readBuffer.consume (readBuffer.size());
        readNext();
    }

    // Writes after the current handler, so that every packet ingested in this
    // turn of the loop goes out in one write.
    void scheduleWrite()
    {
        if (writeScheduled || ! payload.empty() || closed)
            return;

        writeScheduled = true;
        boost::asio::post (ws.get_executor(), [self = this->shared_from_this()]
        {
            self->writeScheduled = false;
            self->writeNext();
        });
    }

    // A text message goes alone; packets waiting back to back go as one
    // binary message, which the page splits by each packet's own length.
    void writeNext()
    {
        if (! payload.empty() || queue.empty() || closed)
            return;

        const bool binary = queue.front().binary != nullptr;

        if (binary)
        {
            for (const auto& message : queue)
            {
                if (message.binary == nullptr || payload.size() == maxPacketsPerMessage)
                    break;
                payload.push_back (boost::asio::buffer (*message.binary));
            }
        }
        else
        {
            payload.push_back (boost::asio::buffer (*queue.front().text));
        }

        ws.binary (binary);
        ws.async_write (payload, beast::bind_front_handler (&WebSocketSession::onWrite, this->shared_from_this()));
    }

    void onWrite (beast::error_code error, std::size_t bytes)
    {
        const auto written = static_cast<std::ptrdiff_t> (payload.size());
        payload.clear();

        if (error)
        {
            abandon();
            return;
        }

        ++context.metrics.messagesSent;
        context.metrics.bytesSent += bytes;
        context.metrics.bytesSentPerTier[indexOf (tier)] += bytes;
        dropsSinceLastWrite = 0;
        queue.erase (queue.begin(), queue.begin() + written);
        writeNext();
    }

    // Drops the connection without a goodbye: the listener is too slow or gone.
    // May run inside a delivery; the room list copes with that.
    void abandon()
    {
        if (closed)
            return;

        closed = true;
        leaveRoom();
        // A reset, not a graceful close: the kernel would otherwise keep the
        // unsent backlog of a listener that never reads for minutes.
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer (ws).socket();
        socket.set_option (boost::asio::socket_base::linger (true, 0), ignored);
        socket.close (ignored);
    }

    void leaveRoom()
    {
        if (joined)
        {
            joined = false;
            onControlLoop ([] (WebSocketSession& self) { self.context.registry.leave (self.room, self.client, &self); });
        }
    }

    websocket::stream<Stream> ws;
    ServerContext& context;
    const std::string room;
    const std::string client;
    const ConnectionLimiter::Slot slot;
    const std::size_t loopIndex;
    beast::flat_buffer readBuffer;
    std::deque<Message> queue;
    std::vector<boost::asio::const_buffer> payload; // the message being written: one buffer per queue entry it covers
    std::optional<Tier> requestedTier = Tier::original;
    Tier tier = Tier::original;
    Clock::time_point lastTierChange {};
    std::size_t dropsSinceLastWrite = 0;
    bool writeScheduled = false;
    bool joined = false;
    bool closed = false;
};
} // namespace orra::relay
