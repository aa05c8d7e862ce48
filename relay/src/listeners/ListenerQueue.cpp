// SPDX-License-Identifier: AGPL-3.0-or-later
#include "listeners/ListenerQueue.h"

#include <algorithm>
#include <cassert>

namespace orra::relay
{
ListenerQueue::ListenerQueue (std::size_t packetLimitToUse, std::size_t maxDropsInARowToUse)
    : packetLimit (packetLimitToUse), maxDropsInARow (maxDropsInARowToUse)
{
}

// The new packet is queued whatever the result; tooSlow only tells the caller to give the listener
// up.
ListenerQueue::Pushed ListenerQueue::pushPacket (SharedBytes bytes)
{
    auto result = Pushed::queued;

    // What is being written has left the budget: it may already be in the
    // listener's hands while this loop has yet to hear so.
    if (waiting() >= packetLimit)
    {
        // The search skips the first inFlight.size() entries, because the queue's front mirrors
        // the batch being written.
        const auto oldest = std::find_if (queue.begin() + static_cast<std::ptrdiff_t> (inFlight.size()), queue.end(),
                                          [] (const Message& m) { return m.binary != nullptr; });
        if (oldest != queue.end())
            queue.erase (oldest);

        ++dropsInWindow;
        // With maxDropsInARow at 3, the third drop before a writeDone returns tooSlow.
        result = ++dropsSinceLastWrite >= maxDropsInARow ? Pushed::tooSlow : Pushed::droppedOldest;
    }

    // Judged only when a window fills: with maxDropsInARow at 50 that is 200 packets, where 101
    // drops are too slow and 100 are not.
    if (++packetsInWindow >= lossWindow())
    {
        if (2 * dropsInWindow > packetsInWindow)
            result = Pushed::tooSlow;
        packetsInWindow = dropsInWindow = 0;
    }

    queue.push_back ({ std::move (bytes), nullptr });
    return result;
}

void ListenerQueue::pushText (SharedText text)
{
    queue.push_back ({ nullptr, std::move (text) });
    ++textCount;
}

ListenerQueue::Batch ListenerQueue::startWrite()
{
    assert (! isWriting() && hasWaiting());

    const bool binary = queue.front().binary != nullptr;
    if (binary)
    {
        // Stopping at the first text keeps messages in the order they were pushed.
        for (const auto& message : queue)
        {
            if (message.binary == nullptr || inFlight.size() == maxPacketsPerWrite)
                break;
            // The buffer only points at the entry's bytes, so the entry stays queued until
            // writeDone.
            inFlight.push_back (boost::asio::buffer (*message.binary));
        }
    }
    else
    {
        inFlight.push_back (boost::asio::buffer (*queue.front().text));
    }
    return { binary, inFlight };
}

void ListenerQueue::writeDone()
{
    // A text is written alone, so checking the front entry is enough.
    if (! inFlight.empty() && queue.front().text != nullptr)
        --textCount;
    queue.erase (queue.begin(), queue.begin() + static_cast<std::ptrdiff_t> (inFlight.size()));
    inFlight.clear();
    dropsSinceLastWrite = 0;
}
} // namespace orra::relay
