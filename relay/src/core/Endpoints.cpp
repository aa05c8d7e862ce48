// SPDX-License-Identifier: AGPL-3.0-or-later
#include "core/Endpoints.h"

#include "core/Types.h"

namespace orra::relay
{
// Turns the text of address settings into Asio addresses, with bad text ending in a StartupError,
// and writes an address with its port for messages.
boost::asio::ip::address parseAddress (const std::string& text, const char* what)
{
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address (text, error);
    if (error)
        throw StartupError (std::string ("invalid ") + what + " address '" + text + "'");
    return address;
}

std::string describe (const boost::asio::ip::address& address, std::uint16_t port)
{
    const auto text = address.to_string();
    // The brackets keep an IPv6 address's own colons apart from the one before the port.
    return (address.is_v6() ? "[" + text + "]" : text) + ':' + std::to_string (port);
}
} // namespace orra::relay
