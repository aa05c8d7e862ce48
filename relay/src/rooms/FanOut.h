// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "rooms/ListenerSink.h"

#include <array>
#include <memory>
#include <vector>

namespace orra::relay
{
// How a room reaches its listeners: each message goes to each event loop
// that has listeners for it once, as one posted piece of work holding an
// immutable snapshot of that loop's listeners and the message itself. A
// listener that joins, leaves or is dropped while a message is on its way
// changes the room's list, never a snapshot, and nothing a delivery reads
// is freed before it is done.
class FanOut
{
public:
    struct Member
    {
        std::shared_ptr<ListenerSink> sink;
        Tier tier;
        bool hearing = true; // wants the stream; one that does not gets only the texts
    };

    // One loop's listeners, as they were when the snapshot was taken.
    using Snapshot = std::shared_ptr<const std::vector<std::shared_ptr<ListenerSink>>>;

    // Per tier (the listeners hearing it) and everyone, per loop; null where a loop has none.
    struct Snapshots
    {
        std::array<std::vector<Snapshot>, tierCount> byTier;
        std::vector<Snapshot> everyone;

        bool anyIn (Tier tier) const;
    };
    using SharedSnapshots = std::shared_ptr<const Snapshots>;

    explicit FanOut (ListenerLoops& loopsToUse) : loops (loopsToUse) {}

    // The room's listeners changed: the next message takes a new snapshot.
    // The old snapshots go with the work that holds them.
    void membersChanged() { current.reset(); }
    // One listener joined, left or moved between tiers: the snapshots are
    // made anew only where it is (its loop's lists of its tiers) and shared
    // everywhere else, so a join, leave or tier change does not cost a walk
    // over every listener of the room.
    void joined (const Member& member);
    void left (const Member& member);
    void moved (const std::shared_ptr<ListenerSink>& sink, Tier from, Tier to);
    // The member started or stopped hearing its tier.
    void hearingChanged (const Member& member);

    const SharedSnapshots& snapshots (const std::vector<Member>& members);

    // To every listener of one tier.
    void deliver (const std::vector<Member>& members, Tier tier, SharedBytes bytes);
    // To every listener, whatever its tier.
    void deliverText (const std::vector<Member>& members, SharedText text);
    // From any loop: to every listener of one tier in the snapshots.
    static void deliver (ListenerLoops& loops, const Snapshots& snapshots, Tier tier, SharedBytes bytes);

    // Runs call (ListenerSink&) on one listener's loop.
    template <typename Call>
    void reach (const std::shared_ptr<ListenerSink>& sink, Call&& call)
    {
        loops.post (sink->loop(), [sink, call = std::forward<Call> (call)] { call (*sink); });
    }

private:
    template <typename Send>
    static void toEachLoop (ListenerLoops& loops, const std::vector<Snapshot>& perLoop, Send&& send);
    // A copy of one loop's list with the listener added, or taken out (null when none is left).
    static Snapshot with (const Snapshot& list, const std::shared_ptr<ListenerSink>& sink);
    static Snapshot without (const Snapshot& list, const ListenerSink* sink);
    // Applies change (byTier, that loop's everyone) to a copy of the current
    // snapshots that shares every list it does not replace.
    template <typename Change>
    void update (std::size_t loop, Change&& change);

    ListenerLoops& loops;
    SharedSnapshots current;
};
} // namespace orra::relay
