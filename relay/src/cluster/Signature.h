// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orra::relay
{
// Who signed a message, and when: the node's name, which run of it (a random
// id drawn at its start), the run's message counter and its clock in ms
// since the epoch. Signed with the bytes, so none can be changed or
// replayed under another.
// The word a packet's stamp ends with when its node checked the source
// against --allowed-senders (the plain header's value without a secret).
inline constexpr std::string_view admittedByListMark = "listed";

struct SignatureStamp
{
    std::string node;
    std::uint64_t run = 0;
    std::uint64_t counter = 0;
    std::int64_t unixMs = 0;
    // Packets only: the publishing node took it from a source inside its
    // --allowed-senders (nodes from before the mark say nothing: false).
    bool admittedByList = false;
    // Claims only: the source that feeds the room (a digest of its address,
    // see sourceDigest; empty when unknown) and when it last sent.
    std::string source;
    std::int64_t sourceSentUnixMs = 0;
};

// What the nodes of a cluster sign with the secret they share, so that a
// client of the NATS servers without it can neither feed a room nor claim
// one, nor record what nodes publish and play it back later: an HMAC-SHA256
// over what the message is for (its subject or its room's key), its stamp
// and its bytes, in hex.
class ClusterSignature
{
public:
    explicit ClusterSignature (std::string secret) : key (std::move (secret)) {}

    // A packet's header value: "<node> <run> <counter> <unixMs> <hmac>".
    std::string signPacket (std::string_view subject, std::span<const std::uint8_t> bytes, const SignatureStamp& stamp) const;
    // The stamp when the signature holds.
    std::optional<SignatureStamp> verifyPacket (std::string_view subject, std::span<const std::uint8_t> bytes,
                                                std::string_view header) const;

    // A claim's value in the ownership bucket: unsignedClaim's, then
    // "<hmac>" (the stamp's counter is not used).
    std::string signClaim (std::string_view room, const SignatureStamp& stamp) const;
    // The node, run, time and source a claim's value names when its signature holds.
    std::optional<SignatureStamp> claimant (std::string_view room, std::string_view value) const;

    // What a claim names a source by: its address keyed with the secret, so
    // that the bucket shows no producer's address, yet every node names the
    // same source alike.
    std::string sourceDigest (std::string_view address) const;

private:
    std::string mac (std::string_view purpose, std::string_view stamp, std::span<const std::uint8_t> bytes) const;
    bool macHolds (std::string_view purpose, std::string_view stamp, std::span<const std::uint8_t> bytes, std::string_view given) const;

    const std::string key;
};

// The secret a node signs with, which an operator may change while the
// cluster runs (SIGHUP on every node). For previousAcceptedFor after a change
// the node signs with both secrets (a MAC of each after the stamp) and takes
// what either signs, so nodes changed a little later lose nothing meanwhile;
// after that, the old secret (a leaked one, say) opens nothing. Thread-safe:
// NATS calls back on its own threads.
class SigningKeys
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds previousAcceptedFor { 60 };

    explicit SigningKeys (std::string secret) : current (std::make_shared<const ClusterSignature> (std::move (secret))) {}

    void rotate (std::string secret, TimePoint now = std::chrono::steady_clock::now());

    // As ClusterSignature's, with a second MAC while the previous secret is accepted.
    std::string signPacket (std::string_view subject, std::span<const std::uint8_t> bytes, const SignatureStamp& stamp,
                            TimePoint now = std::chrono::steady_clock::now()) const;
    std::string signClaim (std::string_view room, const SignatureStamp& stamp, TimePoint now = std::chrono::steady_clock::now()) const;
    std::optional<SignatureStamp> verifyPacket (std::string_view subject, std::span<const std::uint8_t> bytes, std::string_view header,
                                                TimePoint now = std::chrono::steady_clock::now()) const;
    std::optional<SignatureStamp> claimant (std::string_view room, std::string_view value,
                                            TimePoint now = std::chrono::steady_clock::now()) const;
    // The address's digest under each secret taken now: the first is the one to write.
    std::vector<std::string> sourceDigests (std::string_view address, TimePoint now = std::chrono::steady_clock::now()) const;

private:
    using Signature = std::shared_ptr<const ClusterSignature>;
    // The current key, and the previous one while it is still accepted at now.
    std::pair<Signature, Signature> keys (TimePoint now) const;
    template <typename Sign>
    std::string signWithBoth (TimePoint now, Sign&& sign) const;
    template <typename Verify>
    std::optional<SignatureStamp> verifyWithEither (std::string_view signedText, std::size_t stampFields, TimePoint now,
                                                    Verify&& verify) const;

    mutable std::mutex lock;
    Signature current;
    Signature previous;
    TimePoint previousUntil {};
};

// A claim's value without a cluster secret, "<node> <run> <unixMs> <source>
// <sourceSentUnixMs>" ("-" for no source; signed, the MAC follows it), and
// what such a value names, or nullopt when it is not one. The value of a
// node from before claims named their source, "<node> <run> <unixMs>", is
// read as naming none.
std::string unsignedClaim (const SignatureStamp& stamp);
std::optional<SignatureStamp> unsignedClaimant (std::string_view value);
// Without a secret, a source's digest is a plain hash of its address.
std::string unsignedSourceDigest (std::string_view address);

// later - earlier in milliseconds, saturated at the int64 range: times read
// from the bucket may hold any value anyone wrote there.
std::int64_t millisecondsBetween (std::int64_t later, std::int64_t earlier);

// Refuses a signed packet seen before, or stamped too far from this node's
// clock: each run of each node has a window of the last counters it used
// (out of order within it is fine: a node's rooms travel on subjects of
// their own). Thread-safe: NATS calls back on its own threads.
class ReplayGuard
{
public:
    static constexpr std::int64_t maxClockDifferenceMs = 30'000;
    static constexpr std::size_t window = 4096;
    static constexpr std::size_t runsPerNode = 4;

    bool fresh (const SignatureStamp& stamp, std::int64_t nowMs);

private:
    struct Run
    {
        std::uint64_t run = 0;
        std::uint64_t highest = 0;
        bool any = false;
        std::bitset<window> seen; // bit i: highest - i was seen
    };

    std::mutex lock;
    std::map<std::string, std::vector<Run>, std::less<>> nodes;
};
} // namespace orra::relay
