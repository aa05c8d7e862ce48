// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "listeners/ServerContext.h"

#include <boost/beast/http.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace orra::relay
{
// The public port:
// GET /quelto/<room>        the listener page
// GET /quelto/<room>/ws     WebSocket: a JSON hello, then the room's packets as binary messages
// GET /static/<file>        the page's scripts and styles
// GET /healthz              liveness
// The admin port (loopback by default): GET /metrics, GET /healthz.
//
// Room codes in paths obey the packets' alphabet and length; anything else
// is 404. No public answer names a room other than the one asked for.
std::optional<std::string> pageRoomFromTarget (std::string_view target);
std::optional<std::string> listenerRoomFromTarget (std::string_view target);

boost::beast::http::response<boost::beast::http::string_body>
    plainResponse (boost::beast::http::status status, std::string body, unsigned version, bool keepAlive);

// HTTP/1.1 makes Host mandatory; such a request gets 400.
bool lacksRequiredHost (const boost::beast::http::request<boost::beast::http::empty_body>& request);

// 429 with a Retry-After for a client out of page loads and joins.
boost::beast::http::response<boost::beast::http::string_body> tooManyRequests (unsigned version);

boost::beast::http::response<boost::beast::http::string_body>
    respond (const boost::beast::http::request<boost::beast::http::empty_body>& request, ServerContext& context,
             const std::string& client);

boost::beast::http::response<boost::beast::http::string_body>
    respondAdmin (const boost::beast::http::request<boost::beast::http::empty_body>& request, ServerContext& context);
} // namespace orra::relay
