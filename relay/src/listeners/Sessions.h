// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Starting one connection's HTTP session (and the WebSocket it may become),
// over plain TCP or TLS. Each kind is instantiated in a file of its own:
// they are the relay's heaviest code to compile, and two files build side
// by side.

#include "core/ClientLimits.h"
#include "listeners/ServerContext.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstddef>
#include <string>

namespace orra::relay
{
struct SessionStart
{
    ServerContext& context;
    HttpRole role;
    std::string client;
    ConnectionLimiter::Slot slot;
    std::size_t loop;
    bool namesClients; // a trusted proxy: X-Forwarded-For names the client
};

// Runs the session on the stream's own executor.
void startPlainSession (boost::beast::tcp_stream stream, SessionStart start);
void startTlsSession (boost::beast::tcp_stream stream, boost::asio::ssl::context& tls, SessionStart start);
} // namespace orra::relay
