#pragma once

#include "ServerContext.h"

#include <boost/beast/http.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace orra::relay
{
// GET /quelto/<room>        the listener page
// GET /quelto/<room>/ws     WebSocket: a JSON hello, then the room's packets as binary messages
// GET /static/<file>        the page's scripts and styles
// GET /healthz, /metrics    liveness and Prometheus metrics
//
// Room codes in paths obey the packets' alphabet; anything else is 404.
std::optional<std::string> pageRoomFromTarget (std::string_view target);
std::optional<std::string> listenerRoomFromTarget (std::string_view target);

boost::beast::http::response<boost::beast::http::string_body>
    plainResponse (boost::beast::http::status status, std::string body, unsigned version, bool keepAlive);

boost::beast::http::response<boost::beast::http::string_body>
    respond (const boost::beast::http::request<boost::beast::http::empty_body>& request, ServerContext& context);
} // namespace orra::relay
