// SPDX-License-Identifier: AGPL-3.0-or-later
#include "rooms/FanOut.h"

#include <algorithm>

namespace orra::relay
{
bool FanOut::Snapshots::anyIn (Tier tier) const
{
    const auto& perLoop = byTier[indexOf (tier)];
    return std::any_of (perLoop.begin(), perLoop.end(), [] (const Snapshot& s) { return s != nullptr; });
}

const FanOut::SharedSnapshots& FanOut::snapshots (const std::vector<Member>& members)
{
    if (current != nullptr)
        return current;

    const auto loopCount = loops.count();
    std::array<std::vector<std::vector<std::shared_ptr<ListenerSink>>>, tierCount + 1> lists;
    for (auto& perLoop : lists)
        perLoop.resize (loopCount);
    for (const auto& member : members)
    {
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

template <typename Send>
void FanOut::toEachLoop (ListenerLoops& loops, const std::vector<Snapshot>& perLoop, Send&& send)
{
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
