// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Reads HTTP requests on the public and admin ports, plain or TLS.

#include "listeners/HttpRoutes.h"
#include "listeners/WebSocketSession.h"

#include <boost/range/iterator_range.hpp>

#include <memory>
#include <optional>

namespace orra::relay
{
// Reads requests, answers them from HttpRoutes, and hands WebSocket upgrades
// for a room to a WebSocketSession.
template <typename Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>>
{
public:
    // viaTrustedProxy: the peer is a load balancer; each request names its client.
    HttpSession (Stream&& streamToUse, ServerContext& contextToUse, HttpRole roleToPlay, std::string clientToUse,
                 ConnectionLimiter::Slot slotToHold, std::size_t loopToRunOn, bool viaTrustedProxy = false)
        : stream (std::move (streamToUse)), context (contextToUse), role (roleToPlay), peer (std::move (clientToUse)),
          client (peer), slot (std::move (slotToHold)), loop (loopToRunOn), behindProxy (viaTrustedProxy)
    {
    }

    // The executor the stream's operations run on. Work that has been to the control loop must
    // come back here before touching the stream.
    auto executor() { return beast::get_lowest_layer (stream).get_executor(); }

    void run()
    {
        // Bounds the TLS handshake, so a peer that connects and stays silent is dropped.
        // readRequest sets a fresh deadline for the request itself.
        beast::get_lowest_layer (stream).expires_after (context.config.requestHeaderTimeout);

        if constexpr (isTls<Stream>)
            stream.async_handshake (boost::asio::ssl::stream_base::server,
                                    beast::bind_front_handler (&HttpSession::onHandshake, this->shared_from_this()));
        else
            readRequest();
    }

private:
    void onHandshake (beast::error_code error)
    {
        // On failure no further operation is started, the last reference to the session goes, and
        // its destructor releases the socket and the slot.
        if (! error)
            readRequest();
    }

    void readRequest()
    {
        // A Beast parser handles a single message, so each request gets a new one. The buffer is
        // kept, since it may already hold the start of the next request.
        parser.emplace();
        parser->header_limit (8 * 1024);
        // No route takes a body; a request that announces one fails to parse and is answered in
        // onRead.
        parser->body_limit (0);
        beast::get_lowest_layer (stream).expires_after (context.config.requestHeaderTimeout);
        http::async_read (stream, buffer, *parser, beast::bind_front_handler (&HttpSession::onRead, this->shared_from_this()));
    }

    void onRead (beast::error_code error, std::size_t)
    {
        // The peer closed cleanly between requests, the normal end of a kept-alive connection.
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

        // Worked out again for each request, as one proxy connection can carry several clients. A
        // missing or unreadable header falls back to peer, not to the client of the request
        // before.
        if (behindProxy)
        {
            // The proxy appends its entry to the last header (or adds a header
            // after the client's): whatever came before it is the client's word.
            std::string_view forwarded;
            for (const auto& field : boost::make_iterator_range (request.equal_range ("X-Forwarded-For")))
                forwarded = std::string_view (field.value().data(), field.value().size());
            client = forwardedClient (forwarded).value_or (peer);
        }

        if (lacksRequiredHost (request))
            return send (plainResponse (http::status::bad_request, "bad request: no Host\n", request.version(), false));

        // Decided before the upgrade test, so the admin port never opens a WebSocket.
        if (role == HttpRole::admin)
            return send (respondAdmin (request, context));

        if (websocket::is_upgrade (request))
            return upgrade (std::move (request));

        send (respond (request, context, client));
    }

    void upgrade (http::request<http::empty_body> request)
    {
        // The refusals below turn keep-alive off, so a failed upgrade also ends the connection.
        const auto room = listenerRoomFromTarget (request.target());

        if (! room)
            return send (plainResponse (http::status::not_found, "not found\n", request.version(), false));

        // Checked ahead of the limiter, so a foreign page's attempts do not use up its visitor's
        // allowance of joins.
        if (! originAllowed (request, context.config))
        {
            ++context.metrics.upgradesForbiddenOrigin;
            return send (plainResponse (http::status::forbidden, "origin not allowed\n", request.version(), false));
        }

        // The same limiter that respond charges for room pages: loading a page and then joining
        // counts twice.
        if (! context.joinLimiter.allow (client, Clock::now()))
        {
            ++context.metrics.requestsRateLimited;
            return send (tooManyRequests (request.version()));
        }

        // The rooms live on the control loop: ask there, carry on here.
        boost::asio::dispatch (context.control, [self = this->shared_from_this(), room = *room, request = std::move (request)] () mutable
        {
            // client can be read from the control loop because no read is pending on this
            // connection, and so nothing changes it until the verdict is back. self keeps the
            // session alive through both hops.
            const auto verdict = self->context.rooms.reserve (room, self->client);
            if (verdict != RoomDirectory::JoinResult::joined)
                ++self->context.metrics.listenersRefused[RoomDirectory::toString (verdict)];

            // Back to the stream's own executor, since the reply or the handover uses the stream.
            boost::asio::dispatch (self->executor(), [self, verdict, room = std::move (room), request = std::move (request)] () mutable
            {
                self->upgradeOrRefuse (verdict, std::move (room), std::move (request));
            });
        });
    }

    void upgradeOrRefuse (RoomDirectory::JoinResult verdict, std::string room, http::request<http::empty_body> request)
    {
        if (verdict != RoomDirectory::JoinResult::joined)
            return send (plainResponse (http::status::service_unavailable, std::string (RoomDirectory::toString (verdict)) + "\n",
                                        request.version(), false));

        // The WebSocket stream keeps its own timeouts, and a leftover request deadline would cut a
        // healthy listener off.
        beast::get_lowest_layer (stream).expires_never();
        // Stream and slot are moved out, so this session must not use either again. It starts no
        // further operation and ends when its last handler returns. The request goes along because
        // its bytes have already been read off the stream.
        std::make_shared<WebSocketSession<Stream>> (std::move (stream), context, std::move (room), client, std::move (slot), loop)
            ->run (std::move (request));
    }

    void send (http::response<http::string_body>&& response)
    {
        // async_write only refers to the message, so it has to live on the heap until onWrite
        // runs; pendingResponse holds it there.
        auto shared = std::make_shared<http::response<http::string_body>> (std::move (response));
        pendingResponse = shared;
        http::async_write (stream, *shared,
                           beast::bind_front_handler (&HttpSession::onWrite, this->shared_from_this(), shared->need_eof()));
    }

    void onWrite (bool closeAfter, beast::error_code error, std::size_t)
    {
        pendingResponse.reset();

        // closeAfter is the response's need_eof, true when keep-alive is off. Otherwise the
        // session goes round again on the same connection.
        if (error || closeAfter)
            return close();

        readRequest();
    }

    void close()
    {
        beast::error_code ignored;

        if constexpr (isTls<Stream>)
        {
            // Shutting TLS down waits for the peer's part of the exchange; five seconds keeps a
            // silent peer from holding the session and its connection slot.
            beast::get_lowest_layer (stream).expires_after (std::chrono::seconds (5));
            // The empty handler is there for its capture, which keeps the stream alive until the
            // shutdown finishes.
            stream.async_shutdown ([self = this->shared_from_this()] (beast::error_code) {});
        }
        else
        {
            // Closes only the sending side, so the peer can still read the last response. An error
            // means the connection has already gone. The socket itself closes with the session.
            stream.socket().shutdown (boost::asio::ip::tcp::socket::shutdown_send, ignored);
        }
    }

    Stream stream;
    ServerContext& context;
    const HttpRole role;
    // Must stay declared before client, which the constructor copies from it: members are
    // initialised in order of declaration.
    const std::string peer;
    std::string client; // the peer, or the client a trusted proxy names

    ConnectionLimiter::Slot slot; // handed on to the WebSocket session on an upgrade
    const std::size_t loop;
    const bool behindProxy;
    beast::flat_buffer buffer;
    // Optional so that readRequest can build a new parser in place for each request.
    std::optional<http::request_parser<http::empty_body>> parser;
    std::shared_ptr<void> pendingResponse;
};
} // namespace orra::relay
