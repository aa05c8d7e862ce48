// SPDX-License-Identifier: AGPL-3.0-or-later
#include "listeners/ProxyProtocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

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

// Compares only the first 8 of the signature's 12 bytes; readFixedPart checks them all. A lead
// shorter than leadBytes gives none, which also keeps both comparisons within bounds.
Version versionOf (std::span<const std::uint8_t> lead)
{
    if (lead.size() < leadBytes)
        return Version::none;
    if (std::equal (lead.begin(), lead.begin() + leadBytes, signature.begin()))
        return Version::binary;
    constexpr std::string_view textStart = "PROXY ";
    return std::equal (textStart.begin(), textStart.end(), lead.begin()) ? Version::text : Version::none;
}

Header readText (std::span<const std::uint8_t> bytes)
{
    const std::string_view line (reinterpret_cast<const char*> (bytes.data()), bytes.size());
    if (line.size() > maxTextBytes || ! line.starts_with ("PROXY ") || ! line.ends_with ("\r\n"))
        return {};

    std::vector<std::string_view> fields;
    // Cuts off the 6 characters of "PROXY " and the 2 of the line end. Both were checked above and
    // cannot overlap, so the size is at least 8 and the subtraction cannot wrap.
    for (auto rest = line.substr (6, line.size() - 8); ! rest.empty();)
    {
        const auto space = rest.find (' ');
        fields.push_back (rest.substr (0, space));
        // Without the npos test, npos + 1 would wrap to 0 and the last field would be read
        // forever.
        rest = space == std::string_view::npos ? std::string_view() : rest.substr (space + 1);
    }
    if (! fields.empty() && fields[0] == "UNKNOWN")
        return { .kind = Header::Kind::local, .length = line.size() }; // whatever follows is to be ignored

    // Takes a whole decimal number without leading zeros: "0" and "443" pass, "080", "80x" and
    // "65536" fail. Empty text already fails in from_chars, so text[0] is not reached for it.
    const auto isPort = [] (std::string_view text)
    {
        unsigned port = 0;
        const auto [end, error] = std::from_chars (text.data(), text.data() + text.size(), port);
        return error == std::errc() && end == text.data() + text.size() && port <= 65535 && (text == "0" || text[0] != '0');
    };
    if (fields.size() != 5 || (fields[0] != "TCP4" && fields[0] != "TCP6") || ! isPort (fields[3]) || ! isPort (fields[4]))
        return {};

    boost::system::error_code error;
    const auto client = boost::asio::ip::make_address (std::string (fields[1]), error);
    boost::system::error_code proxyError;
    const auto proxy = boost::asio::ip::make_address (std::string (fields[2]), proxyError);
    // Both addresses must parse and belong to the family the line names; the proxy's is checked
    // but not kept.
    if (error || proxyError || client.is_v4() != (fields[0] == "TCP4") || proxy.is_v4() != client.is_v4())
        return {};
    return { .kind = Header::Kind::proxied, .length = line.size(), .client = client };
}

Header readFixedPart (std::span<const std::uint8_t> bytes)
{
    Header header;
    // The size test comes first, so the reads of bytes 12 to 15 stay in range.
    if (bytes.size() < fixedHeaderBytes || ! std::equal (signature.begin(), signature.end(), bytes.begin())
        || (bytes[12] & 0xF0) != versionTwo)
        return header;

    const auto command = bytes[12] & 0x0F;
    if (command != commandLocal && command != commandProxy)
        return header;

    // Bytes 14 and 15 hold, high byte first, the length of what follows the fixed part: 0x00 0x0C
    // is 12, so the whole header is 28 bytes.
    const auto length = fixedHeaderBytes + (std::size_t (bytes[14]) << 8 | bytes[15]);
    if (length > maxHeaderBytes)
        return header;

    // A proxied result has no client yet; read fills it in from the address block.
    header.kind = command == commandLocal ? Header::Kind::local : Header::Kind::proxied;
    header.length = length;
    return header;
}

Header read (std::span<const std::uint8_t> bytes)
{
    auto header = readFixedPart (bytes);
    // The span must be exactly the header, neither cut short nor running into the client's own
    // bytes.
    if (header.kind == Header::Kind::invalid || bytes.size() != header.length)
        return { .kind = Header::Kind::invalid };
    if (header.kind == Header::Kind::local)
        return header;

    const auto addresses = bytes.subspan (fixedHeaderBytes);
    // Two 4-byte addresses and two 2-byte ports make 12 bytes; with 16-byte addresses it is 36.
    // Anything beyond is left unread.
    if (bytes[13] == tcpOverIPv4 && addresses.size() >= 12)
    {
        boost::asio::ip::address_v4::bytes_type source;
        // The source address, the client's, comes first in the block.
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
