// SPDX-License-Identifier: AGPL-3.0-or-later
#include "rooms/UploadWindow.h"

#include <StreamPacket.h>

#include <algorithm>
#include <cmath>

namespace orra::relay
{
std::int64_t UploadWindow::secondOf (Clock::time_point now)
{
    return std::chrono::duration_cast<std::chrono::seconds> (now.time_since_epoch()).count();
}

UploadWindow::Second& UploadWindow::bucket (Clock::time_point now)
{
    const auto second = secondOf (now);
    auto& slot = seconds[static_cast<std::size_t> (second % static_cast<std::int64_t> (windowSeconds))];
    // Seconds 60 apart share a slot. Second 125 lands in slot 5, and if that still holds second 65
    // it is wiped first, so counts from two minutes never add up.
    if (slot.second != second)
        slot = Second { .second = second };
    return slot;
}

void UploadWindow::arrived (Clock::time_point now, std::int64_t sequence, int sampleRate, bool freshStream)
{
    auto& slot = bucket (now);
    ++slot.packets;

    const auto arrival = std::chrono::duration<double> (now.time_since_epoch()).count();
    // The max keeps a rate of zero or less from reaching the division.
    const auto placeInStream = static_cast<double> (sequence) * protocol::framesPerPacket / std::max (sampleRate, 1);
    const auto transit = arrival - placeInStream;
    // Without a comparable transit the average restarts at zero. Otherwise it moves a sixteenth of
    // the way to the newest difference: from 0, a 16 ms change gives 1 ms.
    if (freshStream || ! lastTransit)
        jitterSeconds = 0;
    else
        jitterSeconds += (std::abs (transit - *lastTransit) - jitterSeconds) / 16.0;
    lastTransit = transit;
    slot.peakJitterSeconds = std::max (slot.peakJitterSeconds, jitterSeconds);
}

void UploadWindow::lost (Clock::time_point now, std::uint64_t packets)
{
    bucket (now).lost += packets;
}

void UploadWindow::late (Clock::time_point now)
{
    ++bucket (now).late;
}

listenerProtocol::UploadFigures UploadWindow::figures (Clock::time_point now) const
{
    listenerProtocol::UploadFigures result;
    const auto newest = secondOf (now);
    for (const auto& slot : seconds)
    {
        // Slots are wiped only when written to, so stale ones are skipped here. With newest at
        // 125, seconds 66 to 125 count and 65 does not; an unused slot holds -1.
        if (slot.second < 0 || slot.second > newest || newest - slot.second >= static_cast<std::int64_t> (windowSeconds))
            continue;
        result.packets += slot.packets;
        result.lost += slot.lost;
        result.late += slot.late;
        result.jitterMs = std::max (result.jitterMs, slot.peakJitterSeconds * 1000.0);
    }
    return result;
}
} // namespace orra::relay
