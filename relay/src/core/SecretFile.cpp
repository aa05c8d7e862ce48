// SPDX-License-Identifier: AGPL-3.0-or-later
#include "core/SecretFile.h"

#include "core/Types.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace orra::relay
{
namespace
{
// Closes the descriptor however the read ends.
struct FileDescriptor
{
    explicit FileDescriptor (int fdToOwn) : fd (fdToOwn) {}
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }
    FileDescriptor (const FileDescriptor&) = delete;
    FileDescriptor& operator= (const FileDescriptor&) = delete;

    const int fd;
};

std::array<unsigned char, SHA256_DIGEST_LENGTH> digestOf (const std::string& text)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest {};
    SHA256 (reinterpret_cast<const unsigned char*> (text.data()), text.size(), digest.data());
    return digest;
}
} // namespace

std::string readSecretFile (const std::string& path, const std::string& what)
{
    const FileDescriptor file (::open (path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.fd < 0)
        throw StartupError ("cannot read " + what + " '" + path + "': " + std::strerror (errno));

    // The checks look at the file that was opened, not at whatever the path
    // names a moment later.
    struct stat status {};
    if (::fstat (file.fd, &status) != 0)
        throw StartupError ("cannot read " + what + " '" + path + "': " + std::strerror (errno));
    if (! S_ISREG (status.st_mode))
        throw StartupError (what + " '" + path + "' is not a regular file");
    // Like ssh with a private key: a secret every user of the machine can
    // read is no secret, and the operator should hear it before it leaks.
    if ((status.st_mode & (S_IROTH | S_IWOTH | S_IWGRP)) != 0)
        throw StartupError (what + " '" + path + "' can be read or changed by other users: chmod 600 (or 640 for a service group)");
    if (status.st_size > static_cast<off_t> (maxSecretFileBytes))
        throw StartupError (what + " '" + path + "' is larger than a secret can be (" + std::to_string (maxSecretFileBytes) + " bytes at most)");

    // One byte more than allowed tells a file that grew since fstat.
    std::string secret (maxSecretFileBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < secret.size())
    {
        const auto got = ::read (file.fd, secret.data() + filled, secret.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw StartupError ("cannot read " + what + " '" + path + "': " + std::strerror (errno));
        if (got == 0)
            break;
        filled += static_cast<std::size_t> (got);
    }
    if (filled > maxSecretFileBytes)
        throw StartupError (what + " '" + path + "' is larger than a secret can be (" + std::to_string (maxSecretFileBytes) + " bytes at most)");
    secret.resize (filled);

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
    // Digests of equal length, compared in constant time: neither a length
    // nor a right prefix shows in how long the answer takes.
    const auto givenDigest = digestOf (given);
    const auto expectedDigest = digestOf (expected);
    return CRYPTO_memcmp (givenDigest.data(), expectedDigest.data(), givenDigest.size()) == 0;
}
} // namespace orra::relay
