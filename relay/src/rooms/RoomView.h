// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "core/Types.h"
#include "listeners/ListenerProtocol.h"
#include "rooms/FanOut.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace orra::relay
{
// What a room's listeners say of how they hear it: each one's latest report,
// kept while it is in the room. A page whose connection dropped (rather than
// closed) keeps its row as "reconnecting" for a short while, until the page
// reports again from its new connection or the while is over; nothing else
// is kept of a listener that left. Lives on the control loop with its room.
class RoomView
{
public:
    struct Limits
    {
        std::size_t rowsListed;
        Clock::duration keepReconnecting;
        Clock::duration reconnectingAfterReporting; // how long a page reported before its drop makes a row
        std::size_t reconnectingRowsPerAddress;
    };

    explicit RoomView (Limits limitsToUse) : limits (limitsToUse) {}

    void report (const ListenerSink* listener, listenerProtocol::ListenerReport report, Clock::time_point now);
    // address: the listener's client address, which holds only so many reconnecting rows.
    void left (const ListenerSink* listener, const std::string& address, Tier tier, bool dropped, Clock::time_point now);

    // The room summary: the listeners worst-off first, as many as the rows
    // to list, and the rest summed up.
    std::string summary (const std::vector<FanOut::Member>& members, const listenerProtocol::UploadFigures& stream,
                         Clock::time_point now);

private:
    static constexpr std::size_t maxDroppedRows = 256;

    struct Reporting
    {
        listenerProtocol::ListenerReport report;
        Clock::time_point since;
    };

    struct Dropped
    {
        listenerProtocol::ListenerReport report;
        Tier tier;
        Clock::time_point until;
        std::string address;
    };

    const Limits limits;
    std::unordered_map<const ListenerSink*, Reporting> reports;
    std::vector<Dropped> dropped;
};
} // namespace orra::relay
