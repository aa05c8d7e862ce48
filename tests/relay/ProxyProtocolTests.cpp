// SPDX-License-Identifier: AGPL-3.0-or-later
// The PROXY protocol v2 header a load balancer puts before each connection.
#include <listeners/ProxyProtocol.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orra::relay;
using Kind = proxyProtocol::Header::Kind;

namespace
{
std::vector<std::uint8_t> header (std::uint8_t versionAndCommand, std::uint8_t family, std::vector<std::uint8_t> rest,
                                  int declaredLength = -1)
{
    std::vector<std::uint8_t> bytes { 0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, versionAndCommand, family };
    const auto length = declaredLength >= 0 ? std::size_t (declaredLength) : rest.size();
    bytes.push_back (std::uint8_t (length >> 8));
    bytes.push_back (std::uint8_t (length & 0xFF));
    bytes.insert (bytes.end(), rest.begin(), rest.end());
    return bytes;
}

const std::vector<std::uint8_t> tcp4 { 198, 51, 100, 7, 10, 0, 0, 1, 0x1F, 0x90, 0x00, 0x50 };

std::vector<std::uint8_t> tcp6()
{
    std::vector<std::uint8_t> addresses (36, 0);
    addresses[0] = 0x20, addresses[1] = 0x01, addresses[2] = 0x0d, addresses[3] = 0xb8, addresses[15] = 0x09;
    return addresses;
}

std::vector<std::uint8_t> withTlv (std::vector<std::uint8_t> addresses)
{
    addresses.insert (addresses.end(), { 0x01, 0x00, 0x02, 'h', '2' }); // an ALPN the proxy added
    return addresses;
}
} // namespace

TEST (ProxyProtocol, NamesTheClientOrRefusesTheHeader)
{
    const struct
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        Kind kind;
        const char* client;
    } cases[] = {
        { "TCP over IPv4", header (0x21, 0x11, tcp4), Kind::proxied, "198.51.100.7" },
        { "TCP over IPv6", header (0x21, 0x21, tcp6()), Kind::proxied, "2001:db8::9" },
        { "with a TLV after the addresses", header (0x21, 0x11, withTlv (tcp4)), Kind::proxied, "198.51.100.7" },
        { "LOCAL: the proxy's own health check", header (0x20, 0x00, {}), Kind::local, nullptr },
        { "a family with no client to count (UNIX)", header (0x21, 0x31, std::vector<std::uint8_t> (216)), Kind::proxied, nullptr },
        { "addresses shorter than the family's", header (0x21, 0x11, { 198, 51, 100 }), Kind::proxied, nullptr },
        { "version 1 text", { 'P', 'R', 'O', 'X', 'Y', ' ', 'T', 'C', 'P', '4', ' ', '1', '.', '2', '.', '3' }, Kind::invalid, nullptr },
        { "an HTTP request instead", std::vector<std::uint8_t> ({ 'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n' }), Kind::invalid, nullptr },
        { "another version", header (0x31, 0x11, tcp4), Kind::invalid, nullptr },
        { "an unknown command", header (0x22, 0x11, tcp4), Kind::invalid, nullptr },
        { "longer than any proxy sends", header (0x21, 0x11, tcp4, 4000), Kind::invalid, nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto fixed = proxyProtocol::readFixedPart (c.bytes);
        if (c.kind == Kind::invalid && fixed.kind == Kind::invalid)
            continue;
        ASSERT_EQ (fixed.length, c.bytes.size());
        const auto whole = proxyProtocol::read (c.bytes);
        EXPECT_EQ (whole.kind, c.kind);
        EXPECT_EQ (whole.client ? whole.client->to_string() : "", c.client ? c.client : "");
    }
    EXPECT_EQ (proxyProtocol::read (std::span (tcp4).first (5)).kind, Kind::invalid) << "too short";
}

// The text form, as HAProxy's send-proxy writes it. What the address fields
// say must be addresses of the family named; anything else is refused.
TEST (ProxyProtocol, ReadsTheTextFormStrictly)
{
    const struct
    {
        std::string line;
        Kind kind;
        const char* client;
    } cases[] = {
        { "PROXY TCP4 198.51.100.7 10.0.0.1 56324 443\r\n", Kind::proxied, "198.51.100.7" },
        { "PROXY TCP6 2001:db8::9 2001:db8::1 56324 443\r\n", Kind::proxied, "2001:db8::9" },
        { "PROXY UNKNOWN\r\n", Kind::local, nullptr },
        { "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", Kind::local, nullptr },
        { "PROXY TCP4 2001:db8::9 10.0.0.1 56324 443\r\n", Kind::invalid, nullptr }, // the wrong family
        { "PROXY TCP4 198.51.100.7 10.0.0.1 56324\r\n", Kind::invalid, nullptr },    // a port missing
        { "PROXY TCP4 198.51.100.7 10.0.0.1 56324 70000\r\n", Kind::invalid, nullptr },
        { "PROXY TCP4 198.51.100.7 10.0.0.1 +1 443\r\n", Kind::invalid, nullptr },
        { "PROXY TCP4 198.51.100.7  10.0.0.1 56324 443\r\n", Kind::invalid, nullptr }, // two spaces
        { "PROXY UDP4 198.51.100.7 10.0.0.1 56324 443\r\n", Kind::invalid, nullptr },
        { "PROXY TCP4 198.51.100.7 10.0.0.1 56324 443\n", Kind::invalid, nullptr },
        { "PROXY TCP4 example.org 10.0.0.1 56324 443\r\n", Kind::invalid, nullptr },
        { "PROXY TCP6 " + std::string (100, 'f') + "\r\n", Kind::invalid, nullptr }, // longer than any
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        const std::vector<std::uint8_t> bytes (c.line.begin(), c.line.end());
        EXPECT_EQ (proxyProtocol::versionOf (bytes), proxyProtocol::Version::text);
        const auto header = proxyProtocol::readText (bytes);
        EXPECT_EQ (header.kind, c.kind);
        EXPECT_EQ (header.client ? header.client->to_string() : std::string(), c.client ? c.client : "");
        if (c.kind != Kind::invalid)
            EXPECT_EQ (header.length, c.line.size());
    }

    EXPECT_EQ (proxyProtocol::versionOf (header (0x21, 0x11, tcp4)), proxyProtocol::Version::binary);
    const std::string request = "GET / HTTP/1.1\r\n";
    EXPECT_EQ (proxyProtocol::versionOf (std::vector<std::uint8_t> (request.begin(), request.end())), proxyProtocol::Version::none);
}
