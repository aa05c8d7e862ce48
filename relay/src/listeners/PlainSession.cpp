// SPDX-License-Identifier: AGPL-3.0-or-later
#include "listeners/HttpSession.h"
#include "listeners/Sessions.h"

#include <boost/asio/dispatch.hpp>

namespace orra::relay
{
// Moves the connection, client name and slot into a shared HttpSession, so the caller keeps none
// of them, then starts it.
void startPlainSession (beast::tcp_stream stream, SessionStart start)
{
    auto session = std::make_shared<HttpSession<PlainStream>> (std::move (stream), start.context, start.role, std::move (start.client),
                                                               std::move (start.slot), start.loop, start.namesClients);
    // The captured pointer keeps the session alive until run() is called.
    boost::asio::dispatch (session->executor(), [session] { session->run(); });
}
} // namespace orra::relay
