// SPDX-License-Identifier: AGPL-3.0-or-later
#include "cluster/Signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace orra::relay
{
namespace
{
std::span<const std::uint8_t> bytesOf (std::string_view text)
{
    return { reinterpret_cast<const std::uint8_t*> (text.data()), text.size() };
}
} // namespace

std::string ClusterSignature::sign (std::string_view purpose, std::span<const std::uint8_t> bytes) const
{
    // The purpose's length first: "a" + "bc" and "ab" + "c" sign differently.
    std::string message = std::to_string (purpose.size()) + ":" + std::string (purpose);
    message.append (bytes.begin(), bytes.end());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int digestLength = 0;
    HMAC (EVP_sha256(), key.data(), static_cast<int> (key.size()), reinterpret_cast<const unsigned char*> (message.data()),
          message.size(), digest.data(), &digestLength);

    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve (digestLength * 2);
    for (unsigned int i = 0; i < digestLength; ++i)
    {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    return text;
}

bool ClusterSignature::verify (std::string_view purpose, std::span<const std::uint8_t> bytes, std::string_view signature) const
{
    const auto expected = sign (purpose, bytes);
    return signature.size() == expected.size() && CRYPTO_memcmp (signature.data(), expected.data(), expected.size()) == 0;
}

std::string ClusterSignature::signClaim (std::string_view room, std::string_view node) const
{
    return std::string (node) + " " + sign ("claim:" + std::string (room), bytesOf (node));
}

std::string ClusterSignature::claimant (std::string_view room, std::string_view value) const
{
    const auto space = value.rfind (' ');
    if (space == std::string_view::npos)
        return {};
    const auto node = value.substr (0, space);
    return verify ("claim:" + std::string (room), bytesOf (node), value.substr (space + 1)) ? std::string (node) : std::string();
}
} // namespace orra::relay
