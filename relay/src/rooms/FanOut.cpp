// SPDX-License-Identifier: AGPL-3.0-or-later
#include "rooms/FanOut.h"

#include <algorithm>

namespace orra::relay
{
// Caches, per tier and per event loop, which listeners a message goes to, and posts each message
// once to every loop that has takers. The cache is built from the member list on first need and
// then kept in step by small edits that swap in a new Snapshots object, so work already posted
// goes on reading the old one. A loop without listeners is held as null, never as an empty list;
// the any-listener test and the posting loop both rely on that.
bool FanOut::Snapshots::anyIn (Tier tier) const
{
    const auto& perLoop = byTier[indexOf (tier)];
    return std::any_of (perLoop.begin(), perLoop.end(), [] (const Snapshot& s) { return s != nullptr; });
}

// While a cache exists the members argument is not read, so each change to the member list must be
// paired with joined, left, moved, hearingChanged or membersChanged. The returned reference is to
// the cached pointer itself; copy it to hold on to one state across such a change.
const FanOut::SharedSnapshots& FanOut::snapshots (const std::vector<Member>& members)
{
    if (current != nullptr)
        return current;

    const auto loopCount = loops.count();
    // The extra last slot, at index tierCount, collects everyone. A member on loop 1 that is not
    // hearing lands only in lists[tierCount][1].
    std::array<std::vector<std::vector<std::shared_ptr<ListenerSink>>>, tierCount + 1> lists;
    for (auto& perLoop : lists)
        perLoop.resize (loopCount);
    for (const auto& member : members)
    {
        if (member.hearing)
            lists[indexOf (member.tier)][member.sink->loop()].push_back (member.sink);
        lists[tierCount][member.sink->loop()].push_back (member.sink);
    }

    const auto freeze = [loopCount] (std::vector<std::vector<std::shared_ptr<ListenerSink>>>& perLoop)
    {
        std::vector<Snapshot> frozen (loopCount);
        for (std::size_t loop = 0; loop < loopCount; ++loop)
            if (! perLoop[loop].empty())
                frozen[loop] = std::make_shared<const std::vector<std::shared_ptr<ListenerSink>>> (std::move (perLoop[loop]));
        return frozen;
    };

    auto made = std::make_shared<Snapshots>();
    for (const auto tier : allTiers)
        made->byTier[indexOf (tier)] = freeze (lists[indexOf (tier)]);
    made->everyone = freeze (lists[tierCount]);
    current = std::move (made);
    return current;
}

FanOut::Snapshot FanOut::with (const Snapshot& list, const std::shared_ptr<ListenerSink>& sink)
{
    auto grown = list != nullptr ? *list : std::vector<std::shared_ptr<ListenerSink>>();
    grown.push_back (sink);
    return std::make_shared<const std::vector<std::shared_ptr<ListenerSink>>> (std::move (grown));
}

// Removing the last listener gives null again, so a list of one becomes null and its loop gets no
// more posts.
FanOut::Snapshot FanOut::without (const Snapshot& list, const ListenerSink* sink)
{
    if (list == nullptr)
        return nullptr;
    std::vector<std::shared_ptr<ListenerSink>> kept;
    kept.reserve (list->size());
    for (const auto& each : *list)
        if (each.get() != sink)
            kept.push_back (each);
    return kept.empty() ? nullptr : std::make_shared<const std::vector<std::shared_ptr<ListenerSink>>> (std::move (kept));
}

template <typename Change>
void FanOut::update (std::size_t loop, Change&& change)
{
    if (current == nullptr)
        return; // made whole by the next message
    // The published object may be in use by others, so the edit is made on a copy; copying it
    // costs one pointer per loop and list, not one per listener.
    auto next = std::make_shared<Snapshots> (*current); // shares every list
    change (next->byTier, next->everyone[loop]);
    current = std::move (next);
}

void FanOut::joined (const Member& member)
{
    const auto loop = member.sink->loop();
    update (loop, [&] (auto& byTier, Snapshot& everyone)
    {
        if (member.hearing)
            byTier[indexOf (member.tier)][loop] = with (byTier[indexOf (member.tier)][loop], member.sink);
        everyone = with (everyone, member.sink);
    });
}

// The member must still carry the tier and hearing flag it was listed under, or its sink stays
// behind in a tier list.
void FanOut::left (const Member& member)
{
    const auto loop = member.sink->loop();
    update (loop, [&] (auto& byTier, Snapshot& everyone)
    {
        if (member.hearing)
            byTier[indexOf (member.tier)][loop] = without (byTier[indexOf (member.tier)][loop], member.sink.get());
        everyone = without (everyone, member.sink.get());
    });
}

// Expects member.hearing to hold the new value already. The everyone list is untouched, as texts
// go out either way.
void FanOut::hearingChanged (const Member& member)
{
    const auto loop = member.sink->loop();
    update (loop, [&] (auto& byTier, Snapshot&)
    {
        auto& list = byTier[indexOf (member.tier)][loop];
        list = member.hearing ? with (list, member.sink) : without (list, member.sink.get());
    });
}

// Adds the sink to the new tier without checking that it hears, so call it only for a hearing
// member.
void FanOut::moved (const std::shared_ptr<ListenerSink>& sink, Tier from, Tier to)
{
    if (from == to)
        return;
    const auto loop = sink->loop();
    update (loop, [&] (auto& byTier, Snapshot&)
    {
        byTier[indexOf (from)][loop] = without (byTier[indexOf (from)][loop], sink.get());
        byTier[indexOf (to)][loop] = with (byTier[indexOf (to)][loop], sink);
    });
}

template <typename Send>
void FanOut::toEachLoop (ListenerLoops& loops, const std::vector<Snapshot>& perLoop, Send&& send)
{
    // Each posted task owns its list and its own copy of send, and with it the message.
    for (std::size_t loop = 0; loop < perLoop.size(); ++loop)
        if (perLoop[loop] != nullptr)
            loops.post (loop, [sinks = perLoop[loop], send]
            {
                for (const auto& sink : *sinks)
                    send (*sink);
            });
}

void FanOut::deliver (ListenerLoops& loops, const Snapshots& snapshots, Tier tier, SharedBytes bytes)
{
    toEachLoop (loops, snapshots.byTier[indexOf (tier)], [bytes = std::move (bytes)] (ListenerSink& sink) { sink.deliverPacket (bytes); });
}

void FanOut::deliver (const std::vector<Member>& members, Tier tier, SharedBytes bytes)
{
    deliver (loops, *snapshots (members), tier, std::move (bytes));
}

void FanOut::deliverText (const std::vector<Member>& members, SharedText text)
{
    toEachLoop (loops, snapshots (members)->everyone, [text = std::move (text)] (ListenerSink& sink) { sink.deliverText (text); });
}
} // namespace orra::relay
