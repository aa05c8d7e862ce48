// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orra::relay::proxyProtocol
{
// The PROXY protocol (HAProxy's send-proxy-v2 and send-proxy, nginx's
// proxy_protocol): a header a load balancer sends before the client's
// bytes, naming the client's address. Version 2 is binary, version 1 a line
// of text ("PROXY TCP4 <client> <proxy> <port> <port>\r\n").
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

// Both versions begin with this many bytes, which tell them apart.
inline constexpr std::size_t leadBytes = 8;
// A version 1 line, its CRLF included, is at most this long.
inline constexpr std::size_t maxTextBytes = 107;

enum class Version
{
    none,
    binary, // version 2: read the fixed part next
    text,   // version 1: read up to the line's end
};
Version versionOf (std::span<const std::uint8_t> leadBytes);

// From the fixed 16 bytes: the whole header's length, or invalid.
Header readFixedPart (std::span<const std::uint8_t> bytes);
// From the whole header (length as readFixedPart said).
Header read (std::span<const std::uint8_t> bytes);
// From a whole version 1 line, CRLF included.
Header readText (std::span<const std::uint8_t> line);
} // namespace orra::relay::proxyProtocol
