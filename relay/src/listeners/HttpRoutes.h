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

// A WebSocket upgrade's Origin: none (not a browser), the relay's own (the
// Host it was asked by), or one of --allowed-origin. Any other site's page
// may not make its visitors join rooms.
bool originAllowed (const boost::beast::http::request<boost::beast::http::empty_body>& request, const RelayConfig& config);

// Every public answer's security headers: what the page may load and who may
// frame it, no Referer (the room code is in the URL), HSTS under TLS.
void addSecurityHeaders (boost::beast::http::response<boost::beast::http::string_body>& response,
                         const boost::beast::http::request<boost::beast::http::empty_body>& request, const RelayConfig& config);

boost::beast::http::response<boost::beast::http::string_body>
    respond (const boost::beast::http::request<boost::beast::http::empty_body>& request, ServerContext& context,
             const std::string& client);

boost::beast::http::response<boost::beast::http::string_body>
    respondAdmin (const boost::beast::http::request<boost::beast::http::empty_body>& request, ServerContext& context);
} // namespace orra::relay
