// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orra::relay::proxyProtocol
{
// The PROXY protocol, version 2 (HAProxy's send-proxy-v2, nginx's
// proxy_protocol): a binary header a load balancer sends before the
// client's bytes, naming the client's address.
inline constexpr std::size_t fixedHeaderBytes = 16;
// Addresses, and whatever TLVs a proxy adds (an ALPN, a unique id), fit here.
inline constexpr std::size_t maxHeaderBytes = 16 + 536;

struct Header
{
    enum class Kind
    {
        invalid,
        local, // the proxy's own connection (a health check): no client named
        proxied,
    };

    Kind kind = Kind::invalid;
    std::size_t length = 0; // of the whole header, once the fixed part is read
    std::optional<boost::asio::ip::address> client;
};

// From the fixed 16 bytes: the whole header's length, or invalid.
Header readFixedPart (std::span<const std::uint8_t> bytes);
// From the whole header (length as readFixedPart said).
Header read (std::span<const std::uint8_t> bytes);
} // namespace orra::relay::proxyProtocol
