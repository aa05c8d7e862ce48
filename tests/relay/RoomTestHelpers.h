// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "rooms/RoomDirectory.h"

#include <functional>
#include <vector>

namespace orra::relay::test
{
// Event loops that keep what is posted to them until told to run it, so a
// test sees what each loop was handed and when it runs.
struct QueuedLoops final : ListenerLoops
{
    explicit QueuedLoops (std::size_t loops = 1) : queues (loops) {}
    std::size_t count() const override { return queues.size(); }
    void post (std::size_t loop, std::function<void()> work) override { queues.at (loop).push_back (std::move (work)); }

    // Runs everything posted, including what that posts, loop by loop; the
    // work (and whatever it holds) is gone afterwards.
    void runAll()
    {
        for (bool ranSome = true; ranSome;)
        {
            ranSome = false;
            for (auto& queue : queues)
            {
                auto work = std::move (queue);
                queue.clear();
                for (auto& item : work)
                    item();
                ranSome = ranSome || ! work.empty();
            }
        }
    }

    std::vector<std::vector<std::function<void()>>> queues;
};
} // namespace orra::relay::test
