// SPDX-License-Identifier: AGPL-3.0-or-later
// Which rooms a cluster node may feed, against an ownership store the test
// answers by hand: claims, refreshes, lapses, races and a store that fails.
#include "cluster/Claims.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

using namespace orra::relay;
using namespace std::chrono_literals;
using Admission = Claims::Admission;
using Answer = OwnershipStore::Answer;

namespace
{
// Drives Claims through scripted timelines, where a step calls Claims, answers the store's oldest
// ask or flips a flag. FakeStore holds back the callbacks it is given, so a test decides when each
// answer arrives and what happens before it. Times are passed to admit and sweep as arguments, so
// nothing has to sleep. After the table of cases, two tests cover the share of each network and an
// answer that comes after its Claims is gone.
const auto source = boost::asio::ip::make_address ("192.0.2.7");

// Queues asks instead of answering them, which stands for a store of whatever delay the test
// likes. The test answers by taking an ask off the queue and calling its callback.
struct FakeStore final : OwnershipStore
{
    // One request as Claims made it. In the cases, heldRevision is 0 for a fresh claim and the
    // last granted revision for a refresh.
    struct Ask
    {
        std::string room;
        std::uint64_t heldRevision;
        std::function<void (Result)> answered;
        Source source;
    };

    bool isAvailable() const override { return available; }
    // Never calls back from inside claim, so Claims meets only answers that arrive later.
    void claim (const std::string& room, std::uint64_t heldRevision, const Source& source, std::function<void (Result)> answered) override
    {
        asks.push_back ({ room, heldRevision, std::move (answered), source });
    }

    // While this is false the cases expect a room to be admitted with no ask queued; the ask
    // follows once it turns true and a packet comes.
    bool available = true;
    // Oldest first, the order in which the answer steps consume them.
    std::deque<Ask> asks;
};

// One step of a case: something happens at a time, and what must follow.
struct Step
{
    enum Kind
    {
        packet,  // a local source's packet for room: expect its admission
        answer,  // the store answers the oldest ask: expect it was for room with heldRevision
        sweep,   // housekeeping runs
        storeUp, // the store becomes available (or not)
        keep,    // the rooms keep room r for its source (or no longer)
    } kind;
    // Counted from the start of the case, not from the step before. It stays 0 in answer, storeUp
    // and keep steps, which use no time.
    int atMs = 0;
    std::string room = "r";
    Admission admission = Admission::admit; // packet
    Answer answerGiven = Answer::ours;      // answer
    std::uint64_t revision = 0;             // answer: given; packet: asks expected so far
    std::uint64_t heldRevision = 0;         // answer: the ask's
    bool available = true;                  // storeUp, keep
    int quietMs = -1;                       // answer: how quiet the ask said the source was (-1: not checked)
    // The default is the same address as source above, so a case names an address only where a
    // second source matters.
    const char* from = "192.0.2.7";         // packet: its source; answer: the source asked for
};

// Filled by position, so it relies on kind, atMs, room and admission being the first four members
// of Step, in that order.
Step packet (int atMs, Admission admission, const char* room = "r") { return { Step::packet, atMs, room, admission }; }
// The first revision is what the store grants, the second what the ask must have carried: answer
// (Answer::ours, 8, 7) takes a refresh made with revision 7 and grants 8.
Step answer (Answer given, std::uint64_t revision = 0, std::uint64_t heldRevision = 0, const char* room = "r")
{
    return { .kind = Step::answer, .room = room, .answerGiven = given, .revision = revision, .heldRevision = heldRevision };
}
Step sweep (int atMs) { return { Step::sweep, atMs }; }
Step storeUp (bool available) { return { .kind = Step::storeUp, .available = available }; }
Step packetFrom (const char* from, int atMs, Admission admission) { return { .kind = Step::packet, .atMs = atMs, .admission = admission, .from = from }; }
// As answer, but for an ask that must have been made on behalf of the given address.
Step answerFor (const char* from, Answer given, std::uint64_t revision = 0, std::uint64_t heldRevision = 0)
{
    return { .kind = Step::answer, .answerGiven = given, .revision = revision, .heldRevision = heldRevision, .from = from };
}
// Borrows the available field to carry what the keepWhile callback will return for room r.
Step keep (bool kept) { return { .kind = Step::keep, .available = kept }; }
// A granted refresh that also checks the silence reported with the ask: refreshed (9, 8, 3000)
// fits a sweep at 3000 ms when the last packet came at 0.
Step refreshed (std::uint64_t revision, std::uint64_t heldRevision, int quietMs)
{
    return { .kind = Step::answer, .answerGiven = Answer::ours, .revision = revision, .heldRevision = heldRevision, .quietMs = quietMs };
}
} // namespace

TEST (ClusterClaims, ClaimsRefreshesLapsesRacesAndStoreFailures)
{
    // One timeline and what it must leave behind: the onSettled calls it made and the number of
    // claims held at its end.
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        // A new claim settles once, at its first answer or when its hold runs out. Later answers
        // add no entry, so a room may have settled as true and still be refused afterwards. A room
        // admitted because the store was unavailable adds none either.
        std::vector<std::pair<std::string, bool>> settled; // in order
        // Counts only claims the store has granted. A room served without the store's word adds
        // nothing, just like one another node holds.
        std::size_t held;
        bool storeInitiallyAvailable = true;
    };

    // The times follow from the settings below. With an owner timeout of 3000 ms, a refresh is due
    // at 1000, a third of it, and a claim silent since 0 lapses in the sweep at 3000. A kept room
    // outlives that, but not the lease of 10000 ms: the sweep at 9000 still refreshes it and the
    // one at 10000 lets it go. A new claim's packets still wait at 200 ms and are admitted by 250
    // if no answer has come.
    const Case cases[] = {
        { "a new room's packets wait one round trip, then it is ours",
          { packet (0, Admission::claimPending), packet (5, Admission::claimPending), answer (Answer::ours, 7),
            packet (10, Admission::admit) },
          { { "r", true } }, 1 },
        { "another node holds it: refused, and asked again no sooner than its ownership can change (the grace)",
          { packet (0, Admission::claimPending), answer (Answer::theirs), packet (100, Admission::notOwner),
            packet (300, Admission::notOwner), packet (999, Admission::notOwner), packet (1000, Admission::notOwner),
            answer (Answer::ours, 9), packet (1010, Admission::admit) },
          { { "r", false } }, 1 },
        { "a store that cannot be reached: served at once, checked once it can be",
          { packet (0, Admission::admit), packet (100, Admission::admit), storeUp (true), packet (300, Admission::admit),
            answer (Answer::theirs), packet (310, Admission::notOwner) },
          {}, 0, false },
        { "another node holds it: a store that then fails to answer leaves it theirs",
          { packet (0, Admission::claimPending), answer (Answer::theirs), packet (1000, Admission::notOwner),
            answer (Answer::unavailable), packet (1010, Admission::notOwner), packet (2000, Admission::notOwner),
            answer (Answer::unavailable), packet (2010, Admission::notOwner) },
          { { "r", false } }, 0 },
        { "a store that answers a claim with a failure: served unverified",
          { packet (0, Admission::claimPending), answer (Answer::unavailable), packet (5, Admission::admit) },
          { { "r", true } }, 0 },
        { "a store slower than the hold limit: the room is served, and the late answer still counts",
          { packet (0, Admission::claimPending), packet (200, Admission::claimPending), packet (250, Admission::admit),
            answer (Answer::theirs), packet (260, Admission::notOwner), packet (1000, Admission::notOwner), answer (Answer::theirs) },
          { { "r", true } }, 0 },
        { "the hold ends by the sweep too when no packet comes",
          { packet (0, Admission::claimPending), sweep (300), answer (Answer::ours, 3), packet (305, Admission::admit) },
          { { "r", true } }, 1 },
        { "ours is refreshed with its revision every third of the owner timeout; a failed refresh keeps it",
          { packet (0, Admission::claimPending), answer (Answer::ours, 7), packet (900, Admission::admit), sweep (1000),
            answer (Answer::ours, 8, 7), packet (1500, Admission::admit), sweep (2000), answer (Answer::unavailable, 0, 8),
            packet (2100, Admission::admit) },
          { { "r", true } }, 1 },
        { "a refresh that finds another node took it: refused from then on",
          { packet (0, Admission::claimPending), answer (Answer::ours, 7), packet (999, Admission::admit), sweep (1000),
            answer (Answer::theirs, 0, 7), packet (1001, Admission::notOwner) },
          { { "r", true } }, 0 },
        { "a silent claim lapses after the owner timeout; the next packet claims afresh",
          { packet (0, Admission::claimPending), answer (Answer::ours, 7), sweep (3000), packet (3001, Admission::claimPending),
            answer (Answer::ours, 11, 0) },
          { { "r", true }, { "r", true } }, 1 },
        { "a silent source's room the rooms keep: its claim is refreshed through the silence, saying how long, until they let it go",
          { packet (0, Admission::claimPending), answer (Answer::ours, 7), keep (true), sweep (1000), refreshed (8, 7, 1000),
            sweep (3000), refreshed (9, 8, 3000), sweep (6000), refreshed (10, 9, 6000), keep (false), sweep (7000),
            packet (7001, Admission::claimPending), answer (Answer::ours, 12, 0) },
          { { "r", true }, { "r", true } }, 1 },
        { "kept no longer than the lease, whatever the rooms say",
          { packet (0, Admission::claimPending), answer (Answer::ours, 7), keep (true), sweep (9000), refreshed (8, 7, 9000),
            sweep (10000), packet (10001, Admission::claimPending), answer (Answer::ours, 12, 0) },
          { { "r", true }, { "r", true } }, 1 },
        { "only a claim of ours is kept: one another node holds lapses here as before",
          { packet (0, Admission::claimPending), answer (Answer::theirs), keep (true), sweep (3000),
            packet (3001, Admission::claimPending), answer (Answer::ours, 5, 0) },
          { { "r", false }, { "r", true } }, 1 },
        { "a room held here is its source's: another address is refused, and the refresh is asked for the holder",
          { packet (0, Admission::claimPending), answer (Answer::ours, 7), packetFrom ("192.0.2.99", 10, Admission::notOwner),
            packet (20, Admission::admit), packetFrom ("192.0.2.99", 999, Admission::notOwner), sweep (1000),
            answer (Answer::ours, 8, 7) },
          { { "r", true } }, 1 },
        { "another node holds it: the ask on a source's behalf that the store grants makes the room that source's",
          { packetFrom ("192.0.2.99", 0, Admission::claimPending), answerFor ("192.0.2.99", Answer::theirs),
            packet (1000, Admission::notOwner), answer (Answer::ours, 4), packetFrom ("192.0.2.99", 1010, Admission::notOwner),
            packet (1020, Admission::admit) },
          { { "r", false } }, 1 },
        { "two rooms answered out of order settle each by its own answer",
          { packet (0, Admission::claimPending, "a"), packet (1, Admission::claimPending, "b"),
            answer (Answer::ours, 1, 0, "a"), answer (Answer::theirs, 0, 0, "b"), packet (2, Admission::admit, "a"),
            packet (3, Admission::notOwner, "b") },
          { { "a", true }, { "b", false } }, 1 },
        { "at most two claims at once: a third room is refused",
          { packet (0, Admission::claimPending, "a"), packet (1, Admission::claimPending, "b"),
            packet (2, Admission::roomLimit, "c"), answer (Answer::ours, 1, 0, "a"), answer (Answer::ours, 2, 0, "b") },
          { { "a", true }, { "b", true } }, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Declared before claims, so it is destroyed after it; Claims goes on consulting this
        // store throughout the case.
        FakeStore store;
        store.available = c.storeInitiallyAvailable;
        // The limit of two claims is what the last case runs into with its third room.
        Claims claims ({ .ownerTimeout = 3000ms, .ownerLease = 10000ms, .maxClaims = 2 }, store, {});
        // Captured by reference below, so a keep step changes what Claims is told the next time it
        // asks. Only room r is ever kept.
        bool kept = false;
        claims.keepWhile ([&kept] (const std::string& room) { return kept && room == "r"; });
        std::vector<std::pair<std::string, bool>> settled;
        claims.onSettled ([&settled] (const std::string& room, bool ours) { settled.emplace_back (room, ours); });
        // Every step time is an offset from this one instant, so the real time spent between steps
        // has no effect.
        const auto start = Clock::now();

        for (std::size_t i = 0; i < c.steps.size(); ++i)
        {
            const auto& step = c.steps[i];
            SCOPED_TRACE ("step " + std::to_string (i));
            const auto at = start + std::chrono::milliseconds (step.atMs);
            switch (step.kind)
            {
                case Step::packet:
                    EXPECT_EQ (claims.admit (step.room, at, boost::asio::ip::make_address (step.from)), step.admission);
                    break;
                case Step::answer:
                {
                    // Fatal, since taking the front of an empty deque is undefined. It ends the
                    // whole test, so later cases do not run.
                    ASSERT_FALSE (store.asks.empty()) << "nothing was asked";
                    // Moved out and popped before the callback runs, so the queue is already in
                    // order if the callback leads to another ask.
                    auto ask = std::move (store.asks.front());
                    store.asks.pop_front();
                    EXPECT_EQ (ask.room, step.room);
                    EXPECT_EQ (ask.heldRevision, step.heldRevision);
                    EXPECT_EQ (ask.source.address, step.from);
                    if (step.quietMs >= 0)
                        EXPECT_EQ (ask.source.quietFor, std::chrono::milliseconds (step.quietMs));
                    // The next step's expectations rely on the answer having taken full effect
                    // when this call returns.
                    ask.answered ({ step.answerGiven, step.revision });
                    break;
                }
                case Step::sweep:
                    claims.sweep (at);
                    break;
                case Step::storeUp:
                    store.available = step.available;
                    break;
                case Step::keep:
                    kept = step.available;
                    break;
            }
        }
        // Catches asks that no step expected, such as a refresh sent although none was due.
        EXPECT_TRUE (store.asks.empty()) << store.asks.size() << " asks left unanswered";
        EXPECT_EQ (settled, c.settled);
        EXPECT_EQ (claims.held(), c.held);
    }
}

// Every claim is charged to the network of the source that made it, held,
// asked for or refused ("another node holds it"): new codes from a few
// networks cannot fill a node's claims, and a claim that lapses gives its
// charge back.
TEST (ClusterClaims, EachNetworkHasOnlyItsShareOfTheClaims)
{
    FakeStore store;
    // Ten claims fit in all, so the refusal below can come only from the share of two per network.
    Claims claims ({ .ownerTimeout = 3000ms, .ownerLease = 10000ms, .maxClaims = 10, .maxClaimsPerNetwork = 2 }, store, {});
    const auto start = Clock::now();
    const auto from = [] (const char* address) { return boost::asio::ip::make_address (address); };
    EXPECT_EQ (claims.admit ("a", start, from ("192.0.2.1")), Admission::claimPending);
    EXPECT_EQ (claims.admit ("b", start, from ("192.0.2.2")), Admission::claimPending);
    // This answers room a and leaves b waiting, so one refused claim and one unanswered one
    // together fill the share of the /24.
    store.asks.front().answered ({ Answer::theirs, 0 }); // refused claims count too
    store.asks.pop_front();
    EXPECT_EQ (claims.admit ("c", start, from ("192.0.2.3")), Admission::roomLimit) << "a third from the /24";
    EXPECT_EQ (claims.admit ("c", start, from ("198.51.100.1")), Admission::claimPending) << "another network";
    // Grants the remaining asks, b and c. What the sweep then clears is two held claims and one
    // refused one.
    while (! store.asks.empty())
    {
        store.asks.front().answered ({ Answer::ours, 1 });
        store.asks.pop_front();
    }
    claims.sweep (start + 3000ms); // all silent: they lapse
    EXPECT_EQ (claims.admit ("d", start + 3001ms, from ("192.0.2.4")), Admission::claimPending) << "the charges came back";
    store.asks.front().answered ({ Answer::ours, 2 });
    store.asks.pop_front();
}

// The store may keep a callback longer than the Claims that made it lives. Calling it then must
// have no effect and must not reach the destroyed object.
TEST (ClusterClaims, AnAnswerAfterTheClaimsAreGoneIsDropped)
{
    FakeStore store;
    // The optional lets the test end the object's life at a chosen point while the store lives on.
    std::optional<Claims> claims (std::in_place, Claims::Settings {}, store, LogSink {});
    EXPECT_EQ (claims->admit ("r", Clock::now(), source), Admission::claimPending);
    claims.reset();
    ASSERT_EQ (store.asks.size(), 1u);
    // There is nothing left to inspect, so the test passes by getting through this call.
    store.asks.front().answered ({ Answer::ours, 1 });
}
