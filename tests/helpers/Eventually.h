// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orra::test
{
// Polls until the condition holds or the timeout passes; returns the condition.
inline bool eventually (const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds (3000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
            return true;

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    return condition();
}
} // namespace orra::test
