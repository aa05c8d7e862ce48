#pragma once

// HTTP and WebSocket sessions, written once for plain TCP and for TLS.

#include "HttpRoutes.h"
#include "RoomRegistry.h"
#include "ServerContext.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <memory>
#include <type_traits>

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
                      ConnectionLimiter::Slot slotToHold)
        : ws (std::move (stream)), context (contextToUse), room (std::move (roomToJoin)), client (std::move (clientToUse)),
          slot (std::move (slotToHold))
    {
    }

    void run (http::request<http::empty_body> request)
    {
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

        if (queue.size() >= context.config.listenerQueuePackets)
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

    struct Message
    {
        SharedBytes binary;
        SharedText text;
    };

    void onAccept (beast::error_code error)
    {
        if (error)
            return;

        const auto verdict = context.registry.join (room, client, this->shared_from_this());
        if (verdict != RoomRegistry::JoinResult::joined)
        {
            // Another listener took the last place while this one was upgrading.
            ++context.metrics.listenersRefused[RoomRegistry::toString (verdict)];
            closed = true;
            ws.async_close (websocket::close_code::try_again_later,
                            [self = this->shared_from_this()] (beast::error_code) {});
            return;
        }

        joined = true;
        ++context.metrics.listenersAccepted;
        deliverText (std::make_shared<const std::string> (context.registry.helloFor (room)));
        readNext();
    }

    // Listeners send nothing we use; reading keeps control frames flowing and
    // notices when the listener goes away.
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
            context.registry.leave (room, client, this);
        }
    }

    websocket::stream<Stream> ws;
    ServerContext& context;
    const std::string room;
    const std::string client;
    const ConnectionLimiter::Slot slot;
    beast::flat_buffer readBuffer;
    std::deque<Message> queue;
    std::vector<boost::asio::const_buffer> payload; // the message being written: one buffer per queue entry it covers
    std::size_t dropsSinceLastWrite = 0;
    bool writeScheduled = false;
    bool joined = false;
    bool closed = false;
};

//==============================================================================
// Reads requests, answers them from HttpRoutes, and hands WebSocket upgrades
// for a room to a WebSocketSession.
template <typename Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>>
{
public:
    HttpSession (Stream&& streamToUse, ServerContext& contextToUse, HttpRole roleToPlay, std::string clientToUse,
                 ConnectionLimiter::Slot slotToHold)
        : stream (std::move (streamToUse)), context (contextToUse), role (roleToPlay), client (std::move (clientToUse)),
          slot (std::move (slotToHold))
    {
    }

    void run()
    {
        beast::get_lowest_layer (stream).expires_after (std::chrono::seconds (30));

        if constexpr (isTls<Stream>)
            stream.async_handshake (boost::asio::ssl::stream_base::server,
                                    beast::bind_front_handler (&HttpSession::onHandshake, this->shared_from_this()));
        else
            readRequest();
    }

private:
    void onHandshake (beast::error_code error)
    {
        if (! error)
            readRequest();
    }

    void readRequest()
    {
        parser.emplace();
        parser->header_limit (8 * 1024);
        parser->body_limit (0);
        beast::get_lowest_layer (stream).expires_after (std::chrono::seconds (30));
        http::async_read (stream, buffer, *parser, beast::bind_front_handler (&HttpSession::onRead, this->shared_from_this()));
    }

    void onRead (beast::error_code error, std::size_t)
    {
        if (error == http::error::end_of_stream)
            return close();

        if (error)
        {
            // A malformed or oversized request gets an answer; a dropped connection does not.
            if (error.category() == http::make_error_code (http::error::bad_target).category())
                return send (plainResponse (http::status::bad_request, "bad request\n", 11, false));

            return close();
        }

        auto request = parser->release();

        if (lacksRequiredHost (request))
            return send (plainResponse (http::status::bad_request, "bad request: no Host\n", request.version(), false));

        if (role == HttpRole::admin)
            return send (respondAdmin (request, context));

        if (websocket::is_upgrade (request))
            return upgrade (std::move (request));

        send (respond (request, context, client));
    }

    void upgrade (http::request<http::empty_body> request)
    {
        const auto room = listenerRoomFromTarget (request.target());

        if (! room)
            return send (plainResponse (http::status::not_found, "not found\n", request.version(), false));

        if (! context.joinLimiter.allow (client, Clock::now()))
        {
            ++context.metrics.requestsRateLimited;
            return send (tooManyRequests (request.version()));
        }

        if (const auto verdict = context.registry.canJoin (*room, client); verdict != RoomRegistry::JoinResult::joined)
        {
            ++context.metrics.listenersRefused[RoomRegistry::toString (verdict)];
            return send (plainResponse (http::status::service_unavailable, std::string (RoomRegistry::toString (verdict)) + "\n",
                                        request.version(), false));
        }

        beast::get_lowest_layer (stream).expires_never();
        std::make_shared<WebSocketSession<Stream>> (std::move (stream), context, *room, client, std::move (slot))
            ->run (std::move (request));
    }

    void send (http::response<http::string_body>&& response)
    {
        auto shared = std::make_shared<http::response<http::string_body>> (std::move (response));
        pendingResponse = shared;
        http::async_write (stream, *shared,
                           beast::bind_front_handler (&HttpSession::onWrite, this->shared_from_this(), shared->need_eof()));
    }

    void onWrite (bool closeAfter, beast::error_code error, std::size_t)
    {
        pendingResponse.reset();

        if (error || closeAfter)
            return close();

        readRequest();
    }

    void close()
    {
        beast::error_code ignored;

        if constexpr (isTls<Stream>)
        {
            beast::get_lowest_layer (stream).expires_after (std::chrono::seconds (5));
            stream.async_shutdown ([self = this->shared_from_this()] (beast::error_code) {});
        }
        else
        {
            stream.socket().shutdown (boost::asio::ip::tcp::socket::shutdown_send, ignored);
        }
    }

    Stream stream;
    ServerContext& context;
    const HttpRole role;
    const std::string client;
    ConnectionLimiter::Slot slot; // handed on to the WebSocket session on an upgrade
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    std::shared_ptr<void> pendingResponse;
};
} // namespace orra::relay
