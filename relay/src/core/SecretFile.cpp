// SPDX-License-Identifier: AGPL-3.0-or-later
#include "core/SecretFile.h"

#include "core/Types.h"

#include <openssl/crypto.h>

#include <fstream>
#include <iterator>

namespace orra::relay
{
std::string readSecretFile (const std::string& path, const std::string& what)
{
    std::ifstream file (path, std::ios::binary);
    if (! file)
        throw StartupError ("cannot read " + what + " '" + path + "'");

    std::string secret ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
    while (! secret.empty() && (secret.back() == '\n' || secret.back() == '\r'))
        secret.pop_back();
    if (secret.empty())
        throw StartupError (what + " '" + path + "' is empty");
    return secret;
}

bool sameSecret (const std::string& given, const std::string& expected)
{
    return given.size() == expected.size() && CRYPTO_memcmp (given.data(), expected.data(), given.size()) == 0;
}
} // namespace orra::relay
