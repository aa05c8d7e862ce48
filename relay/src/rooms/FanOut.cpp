// SPDX-License-Identifier: AGPL-3.0-or-later
#include "rooms/FanOut.h"

namespace orra::relay
{
void FanOut::membersChanged()
{
    stale = true;
    // The snapshots hold their sessions: a leaver goes as soon as the work
    // already posted is done, not at the next message.
    for (auto& perLoop : current)
        perLoop.clear();
}

const FanOut::Snapshots& FanOut::snapshots (const std::vector<Member>& members)
{
    if (! stale)
        return current;

    stale = false;
    std::array<std::vector<std::vector<std::shared_ptr<ListenerSink>>>, tierCount + 1> lists;
    for (auto& perLoop : lists)
        perLoop.resize (loops.count());
    for (const auto& member : members)
    {
        lists[indexOf (member.tier)][member.sink->loop()].push_back (member.sink);
        lists[everyone][member.sink->loop()].push_back (member.sink);
    }

    for (std::size_t list = 0; list < lists.size(); ++list)
    {
        current[list].assign (loops.count(), nullptr);
        for (std::size_t loop = 0; loop < loops.count(); ++loop)
            if (auto& sinks = lists[list][loop]; ! sinks.empty())
                current[list][loop] = std::make_shared<const std::vector<std::shared_ptr<ListenerSink>>> (std::move (sinks));
    }
    return current;
}

template <typename Send>
void FanOut::toEachLoop (const std::vector<Snapshot>& perLoop, Send&& send)
{
    for (std::size_t loop = 0; loop < perLoop.size(); ++loop)
        if (perLoop[loop] != nullptr)
            loops.post (loop, [sinks = perLoop[loop], send]
            {
                for (const auto& sink : *sinks)
                    send (*sink);
            });
}

void FanOut::deliver (const std::vector<Member>& members, Tier tier, SharedBytes bytes)
{
    toEachLoop (snapshots (members)[indexOf (tier)], [bytes = std::move (bytes)] (ListenerSink& sink) { sink.deliverPacket (bytes); });
}

void FanOut::deliverText (const std::vector<Member>& members, SharedText text)
{
    toEachLoop (snapshots (members)[everyone], [text = std::move (text)] (ListenerSink& sink) { sink.deliverText (text); });
}
} // namespace orra::relay
