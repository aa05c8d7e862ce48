// SPDX-License-Identifier: AGPL-3.0-or-later
#include "listeners/ProxyProtocol.h"

#include <algorithm>
#include <array>

namespace orra::relay::proxyProtocol
{
namespace
{
constexpr std::array<std::uint8_t, 12> signature { 0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A };
constexpr std::uint8_t versionTwo = 0x20;
constexpr std::uint8_t commandLocal = 0x00;
constexpr std::uint8_t commandProxy = 0x01;
constexpr std::uint8_t tcpOverIPv4 = 0x11;
constexpr std::uint8_t tcpOverIPv6 = 0x21;
} // namespace

Header readFixedPart (std::span<const std::uint8_t> bytes)
{
    Header header;
    if (bytes.size() < fixedHeaderBytes || ! std::equal (signature.begin(), signature.end(), bytes.begin())
        || (bytes[12] & 0xF0) != versionTwo)
        return header;

    const auto command = bytes[12] & 0x0F;
    if (command != commandLocal && command != commandProxy)
        return header;

    const auto length = fixedHeaderBytes + (std::size_t (bytes[14]) << 8 | bytes[15]);
    if (length > maxHeaderBytes)
        return header;

    header.kind = command == commandLocal ? Header::Kind::local : Header::Kind::proxied;
    header.length = length;
    return header;
}

Header read (std::span<const std::uint8_t> bytes)
{
    auto header = readFixedPart (bytes);
    if (header.kind == Header::Kind::invalid || bytes.size() != header.length)
        return { .kind = Header::Kind::invalid };
    if (header.kind == Header::Kind::local)
        return header;

    const auto addresses = bytes.subspan (fixedHeaderBytes);
    if (bytes[13] == tcpOverIPv4 && addresses.size() >= 12)
    {
        boost::asio::ip::address_v4::bytes_type source;
        std::copy_n (addresses.begin(), source.size(), source.begin());
        header.client = boost::asio::ip::address_v4 (source);
    }
    else if (bytes[13] == tcpOverIPv6 && addresses.size() >= 36)
    {
        boost::asio::ip::address_v6::bytes_type source;
        std::copy_n (addresses.begin(), source.size(), source.begin());
        header.client = boost::asio::ip::address_v6 (source);
    }
    // Other families (UDP, UNIX sockets, unspecified) name no client we can
    // count: the connection counts as the proxy's own, as with LOCAL.
    return header;
}
} // namespace orra::relay::proxyProtocol
