// SPDX-License-Identifier: AGPL-3.0-or-later
#include "core/Networks.h"

#include <charconv>
#include <string>

namespace orra::relay
{
namespace
{
// Parses networks from settings and tests addresses against them. Both sides go through the same
// 16-byte form, with IPv4 mapped into IPv6, so one prefix comparison serves both families.
boost::asio::ip::address_v6::bytes_type asV6Bytes (const boost::asio::ip::address& address)
{
    if (address.is_v4())
        return boost::asio::ip::make_address_v6 (boost::asio::ip::v4_mapped, address.to_v4()).to_bytes();
    return address.to_v6().to_bytes();
}

bool samePrefix (const boost::asio::ip::address_v6::bytes_type& a, const boost::asio::ip::address_v6::bytes_type& b, unsigned bits)
{
    for (unsigned i = 0; i < a.size() && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0)
    {
        // The last, partial byte keeps its top bits: with 4 bits left the mask is 0xf0.
        const auto mask = static_cast<unsigned char> (bits >= 8 ? 0xff : 0xff << (8 - bits));
        if ((a[i] & mask) != (b[i] & mask))
            return false;
    }
    return true;
}
} // namespace

bool Network::contains (const boost::asio::ip::address& address) const
{
    return samePrefix (base, asV6Bytes (address), prefixBits);
}

std::optional<Network> parseNetwork (std::string_view text)
{
    const auto slash = text.find ('/');
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address (std::string (text.substr (0, slash)), error);
    if (error)
        return std::nullopt;

    const unsigned familyBits = address.is_v4() ? 32 : 128;
    unsigned prefix = familyBits;
    if (slash != std::string_view::npos)
    {
        const auto digits = text.substr (slash + 1);
        const auto [end, parseError] = std::from_chars (digits.data(), digits.data() + digits.size(), prefix);
        // The number must run to the end of the text, or "24x" would pass as 24.
        if (digits.empty() || parseError != std::errc() || end != digits.data() + digits.size() || prefix > familyBits)
            return std::nullopt;
    }

    Network network { asV6Bytes (address), prefix + (128 - familyBits) };
    // 10.0.0.1/8 names a host, not a network: most likely a typo.
    auto masked = network.base;
    for (unsigned bit = network.prefixBits; bit < 128; ++bit)
        masked[bit / 8] &= static_cast<unsigned char> (~(0x80 >> (bit % 8)));
    if (masked != network.base)
        return std::nullopt;
    return network;
}
} // namespace orra::relay
