// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "rooms/ListenerSink.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace orra::relay
{
// The relay's event loops. The first, the control loop, takes the stream
// packets, keeps the rooms and serves the admin port; whoever calls run() on
// it runs it. The others run on threads of their own between startOthers()
// and stopOthers(). Listeners' connections are spread over all of them.
class LoopPool final : public ListenerLoops
{
public:
    explicit LoopPool (std::size_t count);
    ~LoopPool() override;

    std::size_t count() const override { return 1 + others.size(); }
    void post (std::size_t loop, std::function<void()> work) override;
    std::unique_ptr<LoopTimer> makeTimer (std::size_t loop) override;

    boost::asio::io_context& control() { return controlLoop; }
    boost::asio::io_context& operator[] (std::size_t loop) { return loop == 0 ? controlLoop : *others[loop - 1]; }

    // The loop the next listener's connection goes to, in turn.
    std::size_t nextForListener();

    void startOthers();
    // Stops and joins the other loops. Work they left on the control loop
    // may hold their sessions, which must go while their own loops exist:
    // it runs now, before anything is destroyed.
    void stopOthers();

private:
    boost::asio::io_context controlLoop { 1 };
    // Destroyed before the control loop.
    std::vector<std::unique_ptr<boost::asio::io_context>> others;
    std::vector<std::thread> threads;
    std::size_t next = 0;
};
} // namespace orra::relay
