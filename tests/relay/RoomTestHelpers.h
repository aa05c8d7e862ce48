// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "rooms/RoomDirectory.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace orra::relay::test
{
// Event loops that keep what is posted to them until told to run it, so a
// test sees what each loop was handed and when it runs. Their timers fire
// when the test says.
struct QueuedLoops final : ListenerLoops
{
    struct Timer final : LoopTimer
    {
        explicit Timer (QueuedLoops& owner) : loops (owner) { loops.timers.push_back (this); }
        ~Timer() override { std::erase (loops.timers, this); }
        void arm (std::chrono::milliseconds after, std::function<void()> work) override
        {
            armedFor = after;
            armed = std::move (work);
        }

        QueuedLoops& loops;
        std::chrono::milliseconds armedFor {};
        std::function<void()> armed;
    };

    explicit QueuedLoops (std::size_t loops = 1) : queues (loops) {}
    std::size_t count() const override { return queues.size(); }
    void post (std::size_t loop, std::function<void()> work) override { queues.at (loop).push_back (std::move (work)); }
    std::unique_ptr<LoopTimer> makeTimer (std::size_t) override { return std::make_unique<Timer> (*this); }

    // Fires every armed timer (as if their time had come), then runs what that posted.
    void fireTimers()
    {
        for (auto* timer : std::vector<Timer*> (timers))
            if (auto work = std::exchange (timer->armed, nullptr))
                work();
        runAll();
    }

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

    std::vector<Timer*> timers; // before the queues: work left in them may hold timers
    std::vector<std::vector<std::function<void()>>> queues;
};
} // namespace orra::relay::test
