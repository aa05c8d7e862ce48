// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <optional>
#include <string_view>

namespace orra::relay
{
// A network a setting names: "203.0.113.0/24", "2001:db8::/48", or one
// address (a /32 or a /128). IPv4 is kept as IPv4-mapped IPv6, so an IPv4
// sender on a dual-stack socket matches it either way.
struct Network
{
    boost::asio::ip::address_v6::bytes_type base {};
    unsigned prefixBits = 0; // of the 128

    bool contains (const boost::asio::ip::address& address) const;
};

// nullopt for anything that is not an address with an optional prefix of
// the address's own family, or that has bits set past its prefix.
std::optional<Network> parseNetwork (std::string_view text);
} // namespace orra::relay
