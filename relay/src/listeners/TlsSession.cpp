// SPDX-License-Identifier: AGPL-3.0-or-later
#include "listeners/HttpSession.h"
#include "listeners/Sessions.h"

#include <boost/asio/dispatch.hpp>

namespace orra::relay
{
// Wraps the TCP stream in TLS and moves it, with the client name and slot, into a shared session.
void startTlsSession (beast::tcp_stream stream, boost::asio::ssl::context& tls, SessionStart start)
{
    // Constructing the TlsStream exchanges no bytes, so the handshake is still to come.
    auto session = std::make_shared<HttpSession<TlsStream>> (TlsStream (std::move (stream), tls), start.context, start.role,
                                                             std::move (start.client), std::move (start.slot), start.loop,
                                                             start.namesClients);
    // Already on this executor, run() may be called before dispatch returns; otherwise it is
    // queued there.
    boost::asio::dispatch (session->executor(), [session] { session->run(); });
}
} // namespace orra::relay
