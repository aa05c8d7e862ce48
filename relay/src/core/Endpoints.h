// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>

namespace orra::relay
{
// The address a setting names; throws StartupError ("invalid <what> address '...'").
boost::asio::ip::address parseAddress (const std::string& text, const char* what);

// "192.0.2.1:8080", "[2001:db8::1]:8080": for log lines and errors.
std::string describe (const boost::asio::ip::address& address, std::uint16_t port);
} // namespace orra::relay
