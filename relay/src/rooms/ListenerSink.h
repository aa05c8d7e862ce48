// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "core/Types.h"
#include "tiers/Tiers.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace orra::relay
{
// One connected listener, as the rooms see it. The rooms call it only on its
// own event loop, from work they posted there, never from inside their own
// calls: a listener may leave its room from any of these.
class ListenerSink
{
public:
    virtual ~ListenerSink() = default;
    // A packet of the source, or an Opus frame message of the listener's tier.
    virtual void deliverPacket (const SharedBytes& bytes) = 0;
    virtual void deliverText (const SharedText& message) = 0;
    // The tier this listener is now on (it is told in a text message too).
    virtual void tierChanged (Tier) {}
    // The relay is shutting down: say goodbye, then close.
    virtual void goAway() = 0;
    // The event loop the listener runs on.
    virtual std::size_t loop() const = 0;
};

// A timer of one event loop: arming it again replaces the wait before.
// Used and destroyed on its loop.
class LoopTimer
{
public:
    virtual ~LoopTimer() = default;
    virtual void arm (std::chrono::milliseconds after, std::function<void()> work) = 0;
};

// The event loops listeners run on; the first is the control loop, which
// keeps the rooms. Work posted to one loop runs there in the order it was
// posted.
class ListenerLoops
{
public:
    static constexpr std::size_t controlLoop = 0;

    virtual ~ListenerLoops() = default;
    virtual std::size_t count() const = 0;
    virtual void post (std::size_t loop, std::function<void()> work) = 0;
    virtual std::unique_ptr<LoopTimer> makeTimer (std::size_t loop) = 0;
};
} // namespace orra::relay
