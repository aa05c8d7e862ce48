// SPDX-License-Identifier: AGPL-3.0-or-later
#include "service/LoopPool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace orra::relay
{
LoopPool::LoopPool (std::size_t count)
{
    // Starts at 1 because loop 0 is the controlLoop member: a count of 4 creates three loops here,
    // a count of 1 none.
    for (std::size_t i = 1; i < count; ++i)
        others.push_back (std::make_unique<boost::asio::io_context> (1));
}

LoopPool::~LoopPool()
{
    stopOthers();
}

void LoopPool::post (std::size_t loop, std::function<void()> work)
{
    boost::asio::post ((*this)[loop], std::move (work));
}

namespace
{
class AsioTimer final : public LoopTimer
{
public:
    explicit AsioTimer (boost::asio::io_context& loop) : timer (loop) {}

    void arm (std::chrono::milliseconds after, std::function<void()> work) override
    {
        // Setting a new expiry cancels a wait still pending; its handler then gets an error and
        // skips its work.
        timer.expires_after (after);
        timer.async_wait ([work = std::move (work)] (const boost::system::error_code& error)
        {
            if (! error)
                work();
        });
    }

private:
    boost::asio::steady_timer timer;
};
} // namespace

std::unique_ptr<LoopTimer> LoopPool::makeTimer (std::size_t loop)
{
    return std::make_unique<AsioTimer> ((*this)[loop]);
}

std::size_t LoopPool::nextForListener()
{
    const auto loop = next;
    next = (next + 1) % count();
    return loop;
}

void LoopPool::startOthers()
{
    for (auto& loop : others)
        threads.emplace_back ([&loop]
        {
            // Without the guard, run() would return as soon as the loop had nothing to do.
            const auto busy = boost::asio::make_work_guard (*loop);
            loop->run();
        });
}

void LoopPool::stopOthers()
{
    // Stops every loop before joining any, so they wind down side by side.
    for (auto& loop : others)
        loop->stop();
    for (auto& thread : threads)
        thread.join();
    if (threads.empty())
        return;

    threads.clear();
    // A stopped context runs nothing until it is restarted; poll() then runs what is ready without
    // waiting for more.
    controlLoop.restart();
    controlLoop.poll();
}
} // namespace orra::relay
