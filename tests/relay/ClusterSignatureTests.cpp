// SPDX-License-Identifier: AGPL-3.0-or-later
// What the nodes sign, and the guard that refuses a signed packet played back.
#include "cluster/Signature.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

using namespace orra::relay;

namespace
{
// Covers signed packets and claims, their unsigned counterparts, the replay guard and the change
// from one secret to another. The signature tests first show that a value verifies as signed, then
// alter one input at a time and expect a refusal. ReplayGuard and SigningKeys are given the time
// as an argument, so their time limits are checked without waiting. The packet and stamp below are
// shared by the tests and copied wherever one needs a variant.
const std::vector<std::uint8_t> packet { 'O', 'R', 'R', 'A', 1, 2, 3 };
// Node, run, counter and Unix time in milliseconds. The values all differ, so two fields swapped
// by mistake would show.
const SignatureStamp stamp { "node-a", 77, 5, 1'800'000'000'000 };
} // namespace

// Whatever is changed in a signed packet's header, subject or bytes, or
// signed with another secret, does not verify.
TEST (ClusterSignature, APacketVerifiesOnlyAsSigned)
{
    const ClusterSignature signature ("a secret the nodes share");
    // The header is text with fields parted by spaces and the MAC last; the edits below depend on
    // that layout.
    const auto header = signature.signPacket ("orra-quelto.room.r", packet, stamp);
    const auto verified = signature.verifyPacket ("orra-quelto.room.r", packet, header);
    ASSERT_TRUE (verified);
    EXPECT_EQ (verified->node, "node-a");
    EXPECT_EQ (verified->run, 77u);
    EXPECT_EQ (verified->counter, 5u);
    EXPECT_EQ (verified->unixMs, stamp.unixMs);
    EXPECT_FALSE (verified->admittedByList);

    // A node that keeps to --allowed-senders marks its packets inside what it signs.
    auto listed = stamp;
    listed.admittedByList = true;
    const auto listedHeader = signature.signPacket ("orra-quelto.room.r", packet, listed);
    ASSERT_TRUE (signature.verifyPacket ("orra-quelto.room.r", packet, listedHeader));
    EXPECT_TRUE (signature.verifyPacket ("orra-quelto.room.r", packet, listedHeader)->admittedByList);

    // Edits the first match in a copy of the header and leaves the MAC as it was. The text must be
    // present, because replace throws when find has returned npos.
    const auto replace = [&] (std::string_view from, std::string_view to)
    {
        auto changed = header;
        changed.replace (changed.find (from), from.size(), to);
        return changed;
    };
    // Flips one bit: the last byte goes from 3 to 2.
    auto otherBytes = packet;
    otherBytes.back() ^= 1;
    // The spaces around the counter keep the edit from matching a 5 inside another field. Taking
    // the mark away skips seven characters, the length of the word with its leading space, and so
    // restores the plain fields under a MAC made for the marked ones.
    const struct
    {
        const char* name;
        std::string subject;
        std::vector<std::uint8_t> bytes;
        std::string header;
    } cases[] = {
        { "another room's subject", "orra-quelto.room.s", packet, header },
        { "other bytes", "orra-quelto.room.r", otherBytes, header },
        { "another node", "orra-quelto.room.r", packet, replace ("node-a", "node-b") },
        { "a later counter", "orra-quelto.room.r", packet, replace (" 5 ", " 6 ") },
        { "a later time", "orra-quelto.room.r", packet, replace ("1800000000000", "1800000009000") },
        { "another secret", "orra-quelto.room.r", packet, ClusterSignature ("another secret").signPacket ("orra-quelto.room.r", packet, stamp) },
        { "the old form: a bare HMAC", "orra-quelto.room.r", packet, header.substr (header.rfind (' ') + 1) },
        { "the mark added by someone else", "orra-quelto.room.r", packet,
          replace (std::to_string (stamp.unixMs), std::to_string (stamp.unixMs) + " listed") },
        { "the mark taken away", "orra-quelto.room.r", packet, listedHeader.substr (0, listedHeader.find (" listed"))
                                                                  + listedHeader.substr (listedHeader.find (" listed") + 7) },
        { "another word for the mark", "orra-quelto.room.r", packet, [&] { auto other = listedHeader; other.replace (other.find ("listed"), 6, "LISTED"); return other; }() },
        { "nothing", "orra-quelto.room.r", packet, "" },
    };
    for (const auto& c : cases)
        EXPECT_FALSE (signature.verifyPacket (c.subject, c.bytes, c.header)) << c.name;
}

// A claim names its node, the node's run (a second node under the same name
// is told apart from the first one's restart by it) and its time.
TEST (ClusterSignature, AClaimNamesItsNodeRunAndTimeOnlyAsSigned)
{
    const ClusterSignature signature ("a secret the nodes share");
    const auto value = signature.signClaim ("r", stamp);
    const auto claimant = signature.claimant ("r", value);
    ASSERT_TRUE (claimant);
    EXPECT_EQ (claimant->node, stamp.node);
    EXPECT_EQ (claimant->run, stamp.run);
    EXPECT_EQ (claimant->unixMs, stamp.unixMs);

    EXPECT_EQ (claimant->source, "") << "none named";

    // With the source that feeds the room, and when it last sent.
    auto fed = stamp;
    fed.source = signature.sourceDigest ("192.0.2.7");
    // Four seconds before the claim's own time, so that mixing up the two times would be noticed.
    fed.sourceSentUnixMs = stamp.unixMs - 4000;
    const auto fedValue = signature.signClaim ("r", fed);
    const auto fedClaimant = signature.claimant ("r", fedValue);
    ASSERT_TRUE (fedClaimant);
    EXPECT_EQ (fedClaimant->source, fed.source);
    EXPECT_EQ (fedClaimant->sourceSentUnixMs, fed.sourceSentUnixMs);
    EXPECT_EQ (fed.source.size(), 16u);
    EXPECT_EQ (fedValue.find ("192.0.2.7"), std::string::npos) << "no address in the bucket";
    EXPECT_NE (fed.source, signature.sourceDigest ("192.0.2.8"));
    EXPECT_NE (fed.source, ClusterSignature ("another secret").sourceDigest ("192.0.2.7")) << "keyed";

    // Starts at the last space and keeps it, so the MAC can be appended directly to the rebuilt
    // fields.
    const auto mac = fedValue.substr (fedValue.rfind (' '));
    // Rebuilds a claim by hand in its signed order: node, run, time, source, and when the source
    // last sent. The original MAC is attached, so it no longer matches once a field differs.
    const auto fields = [&] (const std::string& node, std::uint64_t run, std::int64_t ms, const std::string& source, std::int64_t sent)
    { return node + " " + std::to_string (run) + " " + std::to_string (ms) + " " + source + " " + std::to_string (sent) + mac; };
    const auto& node = fed.node;
    const auto& src = fed.source;
    const auto run = fed.run;
    const auto ms = fed.unixMs;
    const auto sent = fed.sourceSentUnixMs;
    // Shows first that the rebuilt layout is right; otherwise the refusals below could come from a
    // malformed value instead of the changed field.
    EXPECT_TRUE (signature.claimant ("r", fields (node, run, ms, src, sent))) << "as signed";
    // The room is not among the value's fields. It is given to claimant separately, and the MAC
    // covers it all the same.
    EXPECT_FALSE (signature.claimant ("s", fedValue)) << "another room";
    EXPECT_FALSE (signature.claimant ("r", fields ("node-b", run, ms, src, sent))) << "another node";
    EXPECT_FALSE (signature.claimant ("r", fields (node, run + 1, ms, src, sent))) << "another run";
    EXPECT_FALSE (signature.claimant ("r", fields (node, run, ms + 9000, src, sent))) << "a fresher time";
    EXPECT_FALSE (signature.claimant ("r", fields (node, run, ms, signature.sourceDigest ("192.0.2.8"), sent))) << "another source";
    EXPECT_FALSE (signature.claimant ("r", fields (node, run, ms, src, sent + 4000))) << "a source heard since";
    EXPECT_FALSE (signature.claimant ("r", "intruder-node")) << "unsigned";

    // Without a secret the same stamp, unsigned; a value of a node from
    // before claims named sources names none.
    const auto plain = unsignedClaimant (unsignedClaim (fed));
    ASSERT_TRUE (plain);
    EXPECT_EQ (plain->run, fed.run);
    EXPECT_EQ (plain->source, fed.source);
    EXPECT_EQ (plain->sourceSentUnixMs, fed.sourceSentUnixMs);
    const auto older = unsignedClaimant ("node-a 7 1800000000000");
    ASSERT_TRUE (older);
    EXPECT_EQ (older->source, "");
    EXPECT_FALSE (unsignedClaimant ("node-a")) << "an older node's value names the node alone";

    // Times anyone may have written into the bucket, at the ends of the range.
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    constexpr auto least = std::numeric_limits<std::int64_t>::min();
    // The largest value goes in as the claim's time and the smallest as the time the source last
    // sent.
    const auto extreme = unsignedClaimant ("node-a 7 " + std::to_string (most) + " - " + std::to_string (least));
    ASSERT_TRUE (extreme);
    // The true difference lies above the 64-bit range, where a plain signed subtraction would be
    // undefined, so the result is held at the maximum. The next line's difference fits and must be
    // exact.
    EXPECT_EQ (millisecondsBetween (1'800'000'000'000, extreme->sourceSentUnixMs), most);
    EXPECT_EQ (millisecondsBetween (1'800'000'000'000, extreme->unixMs), 1'800'000'000'000 - most);
    // The true difference is four below the smallest value, so it is held at that end.
    EXPECT_EQ (millisecondsBetween (-5, most), least);
    EXPECT_EQ (millisecondsBetween (1'800'000'000'500, 1'800'000'000'000), 500);
    EXPECT_EQ (unsignedSourceDigest ("192.0.2.7").size(), 16u);
    EXPECT_NE (unsignedSourceDigest ("192.0.2.7"), unsignedSourceDigest ("192.0.2.8"));
}

// A signed packet is taken once, and only near this node's clock; each run of
// each node keeps a window of counters, out of order within it.
TEST (ClusterSignature, AReplayedPacketIsRefused)
{
    constexpr std::int64_t now = 1'800'000'000'000;
    // One guard takes all the rows, so each outcome depends on the rows before it and their order
    // matters.
    ReplayGuard guard;
    // Counter 9 is fresh after 11 because it is within the window and not yet seen. Taking 10'000
    // moves the window on, so the counter a full window behind it is refused, while 10'001 is
    // simply the next. Node b and run 2 of a start windows of their own. The last three rows use
    // counters not seen before, so only their times decide: a minute off either way is refused, 20
    // seconds behind is taken.
    const struct
    {
        const char* name;
        SignatureStamp stamp;
        bool fresh;
    } steps[] = {
        { "the first", { "a", 1, 10, now }, true },
        { "the same again", { "a", 1, 10, now }, false },
        { "the next", { "a", 1, 11, now }, true },
        { "an earlier one, not seen yet (another room's subject)", { "a", 1, 9, now }, true },
        { "that again", { "a", 1, 9, now }, false },
        { "far ahead", { "a", 1, 10'000, now }, true },
        { "behind the window", { "a", 1, 10'000 - ReplayGuard::window, now }, false },
        { "another node, the same counter", { "b", 1, 10, now }, true },
        { "a new run of a (restarted), from 1", { "a", 2, 1, now }, true },
        { "the old run goes on", { "a", 1, 10'001, now }, true },
        { "recorded a minute ago", { "a", 2, 2, now - 60'000 }, false },
        { "stamped ahead of any clock", { "a", 2, 3, now + 60'000 }, false },
        { "within the clocks' difference", { "a", 2, 4, now - 20'000 }, true },
    };
    // Asking also records the stamp, so each row must be asked exactly once.
    for (const auto& step : steps)
        EXPECT_EQ (guard.fresh (step.stamp, now), step.fresh) << step.name;
}

// A secret changed node by node: for a minute after its change a node signs
// with both secrets and takes either, so a node changed later, or not yet,
// loses nothing; after that the old secret opens nothing.
TEST (ClusterSignature, AChangedSecretTakesHoldNodeByNodeAndTheOldOneLapsesAfterAMinute)
{
    using std::chrono::seconds;
    const auto start = std::chrono::steady_clock::now();
    const std::string oldSecret = "the secret the nodes started with";
    const std::string newSecret = "the secret they change to, after a leak";
    // Three nodes in different states: first changes its secret at start, later 30 seconds after
    // it, and unchanged keeps the old one.
    SigningKeys first (oldSecret), later (oldSecret), unchanged (oldSecret);
    first.rotate (newSecret, start);
    later.rotate (newSecret, start + seconds (30));

    const std::string subject = "orra-quelto.room.r";
    auto listed = stamp;
    listed.admittedByList = true;
    // Packets cross with their mark, or without, whether one MAC or two come with them.
    const auto crosses = [&] (const SigningKeys& from, const SigningKeys& to, std::chrono::steady_clock::time_point at)
    {
        const auto marked = to.verifyPacket (subject, packet, from.signPacket (subject, packet, listed, at), at);
        const auto plain = to.verifyPacket (subject, packet, from.signPacket (subject, packet, stamp, at), at);
        EXPECT_EQ (marked.has_value(), plain.has_value());
        return marked && marked->admittedByList && plain && ! plain->admittedByList;
    };

    EXPECT_TRUE (crosses (unchanged, unchanged, start)) << "one secret, one MAC";
    // Within the overlap of first, which now signs with both secrets and takes either. That is why
    // packets pass in both directions to and from a node that knows only the old one.
    const auto settling = start + seconds (10);
    EXPECT_TRUE (crosses (first, unchanged, settling)) << "to a node not changed yet";
    EXPECT_TRUE (crosses (unchanged, first, settling)) << "from a node not changed yet";
    EXPECT_TRUE (unchanged.claimant ("r", first.signClaim ("r", stamp, settling), settling));

    // Five seconds past the overlap of first. Having changed 30 seconds after it, later still has
    // 25 seconds of its own left.
    const auto firstSettled = start + SigningKeys::previousAcceptedFor + seconds (5);
    EXPECT_TRUE (crosses (later, first, firstSettled)) << "from a node changed later, still settling";
    EXPECT_TRUE (crosses (first, later, firstSettled));
    EXPECT_FALSE (crosses (unchanged, first, firstSettled)) << "the old secret, a minute on";

    // The exact end of the overlap of later, by which time that of first is 30 seconds past.
    const auto allSettled = start + seconds (30) + SigningKeys::previousAcceptedFor;
    const auto header = first.signPacket (subject, packet, stamp, allSettled);
    // Verified by a plain ClusterSignature, which knows nothing of overlaps, so the header must be
    // back in its ordinary form.
    EXPECT_TRUE (ClusterSignature (newSecret).verifyPacket (subject, packet, header)) << "one MAC again, the new secret's";
    EXPECT_FALSE (ClusterSignature (oldSecret).verifyPacket (subject, packet, header));
    EXPECT_FALSE (first.claimant ("r", ClusterSignature (oldSecret).signClaim ("r", stamp), allSettled));
    // Tried while two secrets are accepted, to show that the overlap admits the old and the new
    // one and not a third.
    EXPECT_FALSE (first.verifyPacket (subject, packet, ClusterSignature ("a guess").signPacket (subject, packet, stamp), settling));
    // The header ends in one MAC, made with the new secret. Repeating it gives two, as many as a
    // change makes, and the x adds a third, so the header is refused although its first MAC is
    // right.
    EXPECT_FALSE (first.verifyPacket (subject, packet, header + " " + header.substr (header.rfind (' ') + 1) + " x", settling))
        << "more MACs than a change makes";
}
