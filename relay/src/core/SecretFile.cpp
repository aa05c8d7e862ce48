// SPDX-License-Identifier: AGPL-3.0-or-later
#include "core/SecretFile.h"

#include "core/Types.h"

#include <openssl/crypto.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace orra::relay
{
std::string readSecretFile (const std::string& path, const std::string& what)
{
    std::ifstream file (path, std::ios::binary);
    if (! file)
        throw StartupError ("cannot read " + what + " '" + path + "'");

    // Like ssh with a private key: a secret every user of the machine can
    // read is no secret, and the operator should hear it before it leaks.
    struct stat status {};
    if (::stat (path.c_str(), &status) == 0 && (status.st_mode & (S_IROTH | S_IWOTH | S_IWGRP)) != 0)
        throw StartupError (what + " '" + path + "' can be read or changed by other users: chmod 600 (or 640 for a service group)");

    std::string secret ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
    while (! secret.empty() && (secret.back() == '\n' || secret.back() == '\r'))
        secret.pop_back();
    if (secret.empty())
        throw StartupError (what + " '" + path + "' is empty");
    if (secret.size() < minSecretBytes)
        throw StartupError (what + " '" + path + "' is too short to be a secret: at least " + std::to_string (minSecretBytes)
                            + " characters (e.g. openssl rand -base64 32)");
    return secret;
}

bool sameSecret (const std::string& given, const std::string& expected)
{
    return given.size() == expected.size() && CRYPTO_memcmp (given.data(), expected.data(), given.size()) == 0;
}
} // namespace orra::relay
