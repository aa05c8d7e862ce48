// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "rooms/FanOut.h"

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orra::relay
{
// A room's listeners (or its viewers) in no particular order, found by
// their sink in constant time: a report, a tier change, a view change or a
// leave costs the same in a room of ten as in a room of ten thousand.
class MemberList
{
public:
    const std::vector<FanOut::Member>& all() const { return members; }
    std::size_t size() const { return members.size(); }
    bool empty() const { return members.empty(); }

    // nullptr when the listener is not here.
    FanOut::Member* find (const ListenerSink* listener)
    {
        const auto found = positions.find (listener);
        return found == positions.end() ? nullptr : &members[found->second];
    }

    // False when it is here already.
    bool add (FanOut::Member member)
    {
        if (! positions.emplace (member.sink.get(), members.size()).second)
            return false;
        members.push_back (std::move (member));
        return true;
    }

    // The last member takes the place of the one that goes.
    bool remove (const ListenerSink* listener)
    {
        const auto found = positions.find (listener);
        if (found == positions.end())
            return false;
        const auto at = found->second;
        positions.erase (found);
        if (at + 1 != members.size())
        {
            members[at] = std::move (members.back());
            positions[members[at].sink.get()] = at;
        }
        members.pop_back();
        return true;
    }

    // A member's tier may change in place; its sink, which finds it, may not.
    auto begin() { return members.begin(); }
    auto end() { return members.end(); }
    auto begin() const { return members.cbegin(); }
    auto end() const { return members.cend(); }

private:
    std::vector<FanOut::Member> members;
    std::unordered_map<const ListenerSink*, std::size_t> positions;
};
} // namespace orra::relay
