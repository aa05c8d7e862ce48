// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstddef>
#include <string>

namespace orra::relay
{
inline constexpr std::size_t minSecretBytes = 16;
inline constexpr std::size_t maxSecretFileBytes = 4096;

// A secret from a file (systemd's LoadCredential= puts them in
// $CREDENTIALS_DIRECTORY), without its trailing line break. Throws
// StartupError naming the file, never the secret, when it is missing,
// unreadable, not a regular file, readable or writable by other users,
// shorter than minSecretBytes or larger than maxSecretFileBytes.
std::string readSecretFile (const std::string& path, const std::string& what);

// Compares without leaking, through its timing, how much of a guess was right.
bool sameSecret (const std::string& given, const std::string& expected);
} // namespace orra::relay
