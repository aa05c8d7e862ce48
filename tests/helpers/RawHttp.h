// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <utility> // before Asio: Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <string>

namespace orra::test
{
// Sends text as it stands over one connection to 127.0.0.1:port and returns
// everything the server answers until it closes the connection.
inline std::string exchangeOverTcp (std::uint16_t port, const std::string& text)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket (io);
    socket.connect ({ boost::asio::ip::make_address ("127.0.0.1"), port });
    boost::asio::write (socket, boost::asio::buffer (text));

    std::string response;
    boost::system::error_code error;
    char chunk[4096];
    for (std::size_t n; (n = socket.read_some (boost::asio::buffer (chunk), error)) > 0 && ! error;)
        response.append (chunk, n);
    return response;
}

inline std::string getOverTcp (std::uint16_t port, const std::string& path)
{
    return exchangeOverTcp (port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}
} // namespace orra::test
