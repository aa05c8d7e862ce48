// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstddef>
#include <string>

namespace orra::relay
{
inline constexpr std::size_t minSecretBytes = 16;

// A secret from a file (systemd's LoadCredential= puts them in
// $CREDENTIALS_DIRECTORY), without its trailing line break. Throws
// StartupError naming the file, never the secret, when it is missing,
// unreadable, readable or writable by other users, or shorter than
// minSecretBytes.
std::string readSecretFile (const std::string& path, const std::string& what);

// Compares without leaking, through its timing, how much of a guess was right.
bool sameSecret (const std::string& given, const std::string& expected);
} // namespace orra::relay
