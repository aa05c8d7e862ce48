// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orra::relay
{
// What the nodes of a cluster sign with the secret they share, so that a
// client of the NATS servers without it can neither feed a room nor claim
// one: an HMAC-SHA256 over what the message is for (its subject or its
// room's key) and its bytes, in hex.
class ClusterSignature
{
public:
    explicit ClusterSignature (std::string secret) : key (std::move (secret)) {}

    std::string sign (std::string_view purpose, std::span<const std::uint8_t> bytes) const;
    bool verify (std::string_view purpose, std::span<const std::uint8_t> bytes, std::string_view signature) const;

    // A claim's value in the ownership bucket: "<node> <signature>".
    std::string signClaim (std::string_view room, std::string_view node) const;
    // The node a claim's value names when its signature holds; empty otherwise.
    std::string claimant (std::string_view room, std::string_view value) const;

private:
    const std::string key;
};
} // namespace orra::relay
