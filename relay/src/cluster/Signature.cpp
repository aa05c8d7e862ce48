// SPDX-License-Identifier: AGPL-3.0-or-later
#include "cluster/Signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

namespace orra::relay
{
namespace
{
// Splits on single spaces.
std::vector<std::string_view> fieldsOf (std::string_view text)
{
    // Two spaces in a row, or one at either end, give an empty field rather than none, so the
    // callers' field counts stay strict. Empty text gives one empty field. The views point into
    // text, which must outlive them; verifyWithEither also measures an offset from them.
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;)
    {
        const auto space = text.find (' ', start);
        fields.push_back (text.substr (start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos)
            return fields;
        start = space + 1;
    }
}

std::string hexOf (std::span<const unsigned char> bytes)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve (bytes.size() * 2);
    for (const auto byte : bytes)
    {
        text += hex[byte >> 4];
        text += hex[byte & 0x0F];
    }
    return text;
}

// A claim's fields before its MACs: node, run, time, source and when it last
// sent; a claim of an older node has the first three.
constexpr std::size_t claimFields = 5;
constexpr std::size_t claimFieldsBeforeSources = 3;
// 64 bits of a digest: enough to tell a room's sources apart.
constexpr std::size_t sourceDigestLength = 16;

template <typename Number>
std::optional<Number> numberOf (std::string_view text)
{
    Number value {};
    const auto [end, error] = std::from_chars (text.data(), text.data() + text.size(), value);
    // The whole text must be the number: 12x, an empty field and a value too large for Number are
    // all refused.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}
} // namespace

std::string ClusterSignature::mac (std::string_view purpose, std::string_view stamp, std::span<const std::uint8_t> bytes) const
{
    // Each part's length first: "a" + "bc" and "ab" + "c" sign differently.
    std::string message = std::to_string (purpose.size()) + ":" + std::string (purpose) + std::to_string (stamp.size()) + ":"
                          + std::string (stamp);
    // The bytes come last and so need no length: purpose "ab", stamp "c" and the byte 'x' give
    // "2:ab1:cx".
    message.append (bytes.begin(), bytes.end());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int digestLength = 0;
    HMAC (EVP_sha256(), key.data(), static_cast<int> (key.size()), reinterpret_cast<const unsigned char*> (message.data()),
          message.size(), digest.data(), &digestLength);

    return hexOf (std::span<const unsigned char> (digest.data(), digestLength));
}

bool ClusterSignature::macHolds (std::string_view purpose, std::string_view stamp, std::span<const std::uint8_t> bytes,
                                 std::string_view given) const
{
    const auto expected = mac (purpose, stamp, bytes);
    // CRYPTO_memcmp reads the same count from both sides, so the lengths must match first. Its
    // time does not tell how many leading characters were right.
    return given.size() == expected.size() && CRYPTO_memcmp (given.data(), expected.data(), expected.size()) == 0;
}

std::string ClusterSignature::signPacket (std::string_view subject, std::span<const std::uint8_t> bytes,
                                          const SignatureStamp& stamp) const
{
    // The MAC covers this exact text, mark included, so adding the mark to a header or taking it
    // off breaks the signature. The node's name must hold no space, since readers split on them.
    const auto stampText = stamp.node + " " + std::to_string (stamp.run) + " " + std::to_string (stamp.counter) + " "
                           + std::to_string (stamp.unixMs) + (stamp.admittedByList ? " " + std::string (admittedByListMark) : "");
    return stampText + " " + mac (subject, stampText, bytes);
}

std::optional<SignatureStamp> ClusterSignature::verifyPacket (std::string_view subject, std::span<const std::uint8_t> bytes,
                                                              std::string_view header) const
{
    const auto macAt = header.rfind (' ');
    if (macAt == std::string_view::npos)
        return std::nullopt;
    const auto stampText = header.substr (0, macAt);
    const auto fields = fieldsOf (stampText);
    const bool marked = fields.size() == 5 && fields[4] == admittedByListMark;
    // The MAC is computed over the stamp as received, not over a rewritten one, and must hold
    // before any number is read. A fifth field other than the mark is refused, which lets
    // SigningKeys::verifyPacket try the five-field reading first.
    if ((fields.size() != 4 && ! marked) || fields[0].empty() || ! macHolds (subject, stampText, bytes, header.substr (macAt + 1)))
        return std::nullopt;

    const auto run = numberOf<std::uint64_t> (fields[1]);
    const auto counter = numberOf<std::uint64_t> (fields[2]);
    const auto unixMs = numberOf<std::int64_t> (fields[3]);
    if (! run || ! counter || ! unixMs)
        return std::nullopt;
    return SignatureStamp { .node = std::string (fields[0]), .run = *run, .counter = *counter, .unixMs = *unixMs, .admittedByList = marked };
}

std::string ClusterSignature::signClaim (std::string_view room, const SignatureStamp& stamp) const
{
    const auto stampText = unsignedClaim (stamp);
    // The prefix keeps a claim's MAC from holding for a packet whose subject is spelt like the
    // room. No bytes are passed: all a claim says is in its stamp.
    return stampText + " " + mac ("claim:" + std::string (room), stampText, {});
}

std::string ClusterSignature::sourceDigest (std::string_view address) const
{
    return mac ("source", address, {}).substr (0, sourceDigestLength);
}

std::optional<SignatureStamp> ClusterSignature::claimant (std::string_view room, std::string_view value) const
{
    const auto macAt = value.rfind (' ');
    if (macAt == std::string_view::npos)
        return std::nullopt;
    const auto stampText = value.substr (0, macAt);
    // The room is part of the MAC, so a value copied to another room's key fails here, before
    // unsignedClaimant reads its fields.
    if (! macHolds ("claim:" + std::string (room), stampText, {}, value.substr (macAt + 1)))
        return std::nullopt;
    return unsignedClaimant (stampText);
}

void SigningKeys::rotate (std::string secret, TimePoint now)
{
    // Built before the lock is taken, so that signing threads wait only for the swap.
    auto fresh = std::make_shared<const ClusterSignature> (std::move (secret));
    const std::scoped_lock guard (lock);
    // Just one earlier key is kept: going from A to B to C within the 60 seconds leaves C and B,
    // and what A signed fails at once.
    previous = std::exchange (current, std::move (fresh));
    previousUntil = now + previousAcceptedFor;
}

std::pair<SigningKeys::Signature, SigningKeys::Signature> SigningKeys::keys (TimePoint now) const
{
    const std::scoped_lock guard (lock);
    // Shared pointers are handed out, so a caller can go on using a key outside the lock even if
    // rotate drops it meanwhile. From previousUntil on the previous key is no longer given, though
    // it stays in memory until the next change.
    return { current, previous != nullptr && now < previousUntil ? previous : nullptr };
}

template <typename Sign>
std::string SigningKeys::signWithBoth (TimePoint now, Sign&& sign) const
{
    const auto [key, before] = keys (now);
    auto text = sign (*key);
    if (before != nullptr)
    {
        const auto other = sign (*before);
        // Both texts carry the same stamp, so only the second MAC is added, with the space before
        // it: stamp, current key's MAC, previous key's MAC.
        text += other.substr (other.rfind (' '));
    }
    return text;
}

// Tries each MAC after the stamp (one, or two while a change settles) with
// each key this node takes.
template <typename Verify>
std::optional<SignatureStamp> SigningKeys::verifyWithEither (std::string_view signedText, std::size_t stampFields, TimePoint now,
                                                             Verify&& verify) const
{
    const auto fields = fieldsOf (signedText);
    if (fields.size() != stampFields + 1 && fields.size() != stampFields + 2)
        return std::nullopt;
    // This is where the first MAC starts. The stamp keeps its trailing space, so putting one MAC
    // behind it gives the single-signed text that ClusterSignature checks.
    const auto stampEnd = static_cast<std::size_t> (fields[stampFields].data() - signedText.data()); // after its space
    const auto stampText = signedText.substr (0, stampEnd);
    const auto [key, before] = keys (now);
    for (std::size_t mac = stampFields; mac < fields.size(); ++mac)
        for (const auto* signature : { key.get(), before.get() })
            if (signature != nullptr)
                if (auto stamp = verify (*signature, std::string (stampText) + std::string (fields[mac])))
                    return stamp;
    return std::nullopt;
}

std::string SigningKeys::signPacket (std::string_view subject, std::span<const std::uint8_t> bytes, const SignatureStamp& stamp,
                                     TimePoint now) const
{
    return signWithBoth (now, [&] (const ClusterSignature& key) { return key.signPacket (subject, bytes, stamp); });
}

std::string SigningKeys::signClaim (std::string_view room, const SignatureStamp& stamp, TimePoint now) const
{
    return signWithBoth (now, [&] (const ClusterSignature& key) { return key.signClaim (room, stamp); });
}

std::optional<SignatureStamp> SigningKeys::verifyPacket (std::string_view subject, std::span<const std::uint8_t> bytes,
                                                         std::string_view header, TimePoint now) const
{
    // A stamp of four fields, or five with the mark of a node that keeps to
    // --allowed-senders; either with one MAC, or two while a secret changes.
    const auto verify = [&] (const ClusterSignature& key, const std::string& single) { return key.verifyPacket (subject, bytes, single); };
    // Six fields can be a marked stamp with one MAC or a plain stamp with two. Read as marked, the
    // latter has a MAC where the mark belongs and is refused, so the plain reading below gets its
    // turn.
    if (auto marked = verifyWithEither (header, 5, now, verify))
        return marked;
    return verifyWithEither (header, 4, now, verify);
}

std::optional<SignatureStamp> SigningKeys::claimant (std::string_view room, std::string_view value, TimePoint now) const
{
    const auto verify = [&] (const ClusterSignature& key, const std::string& single) { return key.claimant (room, single); };
    if (auto named = verifyWithEither (value, claimFields, now, verify))
        return named;
    return verifyWithEither (value, claimFieldsBeforeSources, now, verify);
}

std::vector<std::string> SigningKeys::sourceDigests (std::string_view address, TimePoint now) const
{
    const auto [key, before] = keys (now);
    std::vector<std::string> digests { key->sourceDigest (address) };
    // The previous key's digest lets a source still be recognised in a claim written before the
    // change.
    if (before != nullptr)
        digests.push_back (before->sourceDigest (address));
    return digests;
}

std::string unsignedClaim (const SignatureStamp& stamp)
{
    return stamp.node + " " + std::to_string (stamp.run) + " " + std::to_string (stamp.unixMs) + " "
           + (stamp.source.empty() ? "-" : stamp.source) + " " + std::to_string (stamp.sourceSentUnixMs);
}

std::optional<SignatureStamp> unsignedClaimant (std::string_view value)
{
    const auto fields = fieldsOf (value);
    if ((fields.size() != claimFields && fields.size() != claimFieldsBeforeSources) || fields[0].empty())
        return std::nullopt;
    const auto run = numberOf<std::uint64_t> (fields[1]);
    const auto unixMs = numberOf<std::int64_t> (fields[2]);
    if (! run || ! unixMs)
        return std::nullopt;
    SignatureStamp stamp { .node = std::string (fields[0]), .run = *run, .unixMs = *unixMs };
    if (fields.size() == claimFieldsBeforeSources)
        return stamp;

    const auto sentUnixMs = numberOf<std::int64_t> (fields[4]);
    if (fields[3].empty() || ! sentUnixMs)
        return std::nullopt;
    if (fields[3] != "-")
        stamp.source = std::string (fields[3]);
    stamp.sourceSentUnixMs = *sentUnixMs;
    return stamp;
}

std::string unsignedSourceDigest (std::string_view address)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int digestLength = 0;
    EVP_Digest (address.data(), address.size(), digest.data(), &digestLength, EVP_sha256(), nullptr);
    return hexOf (std::span<const unsigned char> (digest.data(), digestLength)).substr (0, sourceDigestLength);
}

std::int64_t millisecondsBetween (std::int64_t later, std::int64_t earlier)
{
    std::int64_t difference = 0;
    // The subtraction overflows only when the two have opposite signs, zero counting as positive,
    // so the sign of earlier tells the direction: 1 minus the lowest int64 gives the highest, and
    // the lowest minus 1 gives the lowest.
    if (__builtin_sub_overflow (later, earlier, &difference))
        return earlier < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return difference;
}

// Keeps, for each run, the highest counter seen and a bitset of those just below it. An accepted
// stamp is recorded at once, so asking twice about the same one refuses it the second time. Pass
// only stamps whose signature held: any other would use up a counter or push the window on.
bool ReplayGuard::fresh (const SignatureStamp& stamp, std::int64_t nowMs)
{
    // The stamp is compared with the limits, not subtracted, as its time may be any int64. One
    // outside them leaves no entry in nodes.
    if (stamp.unixMs < nowMs - maxClockDifferenceMs || stamp.unixMs > nowMs + maxClockDifferenceMs)
        return false;

    const std::scoped_lock guard (lock);
    auto& runs = nodes[stamp.node];
    auto found = std::find_if (runs.begin(), runs.end(), [&] (const Run& r) { return r.run == stamp.run; });
    // Runs stand in order of first appearance; a fifth one drops the oldest, and its window with
    // it.
    if (found == runs.end())
    {
        // A node's new run. Older runs' packets are out of the clock window soon.
        if (runs.size() >= runsPerNode)
            runs.erase (runs.begin());
        runs.push_back ({ .run = stamp.run });
        found = runs.end() - 1;
    }

    auto& run = *found;
    if (! run.any || stamp.counter > run.highest)
    {
        // How far the window slides. With highest at 100, counter 103 moves the bits up by three,
        // so 100 is now bit 3. A jump of 4096 or more, or a run's first packet, starts from a
        // cleared window.
        const auto advance = run.any ? stamp.counter - run.highest : window;
        run.seen = advance >= window ? std::bitset<window>() : run.seen << advance;
        run.seen.set (0);
        run.highest = stamp.counter;
        run.any = true;
        return true;
    }
    const auto behind = run.highest - stamp.counter;
    // A counter 4096 or more behind has no bit left to tell whether it was seen, so it is refused.
    // With highest at 103, counter 101 is two behind: accepted once, then refused.
    if (behind >= window || run.seen.test (behind))
        return false;
    run.seen.set (behind);
    return true;
}
} // namespace orra::relay
