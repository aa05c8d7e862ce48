// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Counts heap allocations and mutex locks made by the current thread while a
// RealtimeGuard is alive on it. Other threads are not watched.
namespace orra::test
{
struct RealtimeViolations
{
    long allocations = 0;
    long locks = 0;
};

class RealtimeGuard
{
public:
    RealtimeGuard();
    ~RealtimeGuard();

    RealtimeViolations violations() const;

    RealtimeGuard (const RealtimeGuard&) = delete;
    RealtimeGuard& operator= (const RealtimeGuard&) = delete;
};
} // namespace orra::test
