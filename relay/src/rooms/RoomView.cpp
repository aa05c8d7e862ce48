// SPDX-License-Identifier: AGPL-3.0-or-later
#include "rooms/RoomView.h"

#include <algorithm>
#include <tuple>

namespace orra::relay
{
using listenerProtocol::ListenerRow;
using listenerProtocol::ListenerState;

namespace
{
// Those who hear least come first: a dropped connection, then a page
// waiting for audio, then one with no stream, then by what they lost.
int urgencyOf (ListenerState state)
{
    switch (state)
    {
        case ListenerState::reconnecting: return 0;
        case ListenerState::buffering:    return 1;
        case ListenerState::stopped:      return 2;
        case ListenerState::playing:      return 3;
        case ListenerState::idle:         return 4;
    }
    // Reached only by a value outside the enumerators, which then ranks with idle, last.
    return 4;
}

bool worseOff (const ListenerRow& a, const ListenerRow& b)
{
    // Tuples compare field by field and the smaller key sorts first, so the counts are negated: of
    // two playing rows with 5 and 2 glitches, -5 comes before -2. The cast to a signed type
    // precedes the minus, since negating an unsigned count would wrap. A row without a delay
    // counts as 0 and follows one with a positive delay when all else is equal.
    const auto key = [] (const ListenerRow& row)
    { return std::make_tuple (urgencyOf (row.state), -static_cast<std::int64_t> (row.glitches), -static_cast<std::int64_t> (row.lost),
                              -static_cast<std::int64_t> (row.delayMs.value_or (0))); };
    return key (a) < key (b);
}

ListenerRow rowOf (const listenerProtocol::ListenerReport& report, Tier tier, ListenerState state)
{
    return { .name = report.name, .state = state, .tier = tier, .delayMs = report.delayMs, .glitches = report.glitches,
             .lost = report.lost, .engine = report.engine };
}
} // namespace

void RoomView::report (const ListenerSink* listener, listenerProtocol::ListenerReport report, Clock::time_point now)
{
    // A page back from a dropped connection takes its row back.
    std::erase_if (dropped, [&report] (const Dropped& row) { return row.report.id == report.id; });
    // A later report replaces only the report itself; since keeps the time of the first one, from
    // which left() measures how long the page was heard.
    if (const auto found = reports.find (listener); found != reports.end())
        found->second.report = std::move (report);
    else
        reports.emplace (listener, Reporting { std::move (report), now });
}

void RoomView::left (const ListenerSink* listener, const std::string& address, Tier tier, bool droppedConnection,
                     Clock::time_point now)
{
    const auto found = reports.find (listener);
    // A listener that never reported has nothing to keep.
    if (found == reports.end())
        return;
    // These are references into the map entry, so the entry is erased only at the end, after its
    // report may have been moved into dropped.
    const auto& [report, since] = found->second;
    const bool heardForAWhile = now - since >= limits.reconnectingAfterReporting;
    const auto fromAddress = std::count_if (dropped.begin(), dropped.end(), [&address] (const Dropped& row) { return row.address == address; });
    if (droppedConnection && report.state != ListenerState::idle && heardForAWhile
        && static_cast<std::size_t> (fromAddress) < limits.reconnectingRowsPerAddress)
    {
        // Pages that drop and come back under new ids cannot grow this: the oldest goes first.
        if (dropped.size() >= maxDroppedRows)
            dropped.erase (dropped.begin());
        // New rows go to the back with the same keeping time, so the front is the oldest, which
        // the eviction above relies on.
        dropped.push_back ({ std::move (found->second.report), tier, now + limits.keepReconnecting, address });
    }
    reports.erase (found);
}

std::string RoomView::summary (const std::vector<FanOut::Member>& members, const listenerProtocol::UploadFigures& stream,
                               Clock::time_point now)
{
    std::erase_if (dropped, [now] (const Dropped& row) { return row.until <= now; });
    const auto rowsListed = limits.rowsListed;

    listenerProtocol::RoomSummary summary { .stream = stream, .connected = members.size() };
    std::vector<ListenerRow> rows;
    rows.reserve (reports.size() + dropped.size());
    for (const auto& member : members)
    {
        // Counted for each member, reporting or not; listening and the rows cover only members
        // that have reported.
        ++summary.perTier[indexOf (member.tier)];
        if (const auto found = reports.find (member.sink.get()); found != reports.end())
        {
            const auto state = found->second.report.state;
            if (state == ListenerState::playing || state == ListenerState::buffering)
                ++summary.listening;
            rows.push_back (rowOf (found->second.report, member.tier, state));
        }
    }
    // The last reported state gives way to reconnecting, and these rows add nothing to connected
    // or perTier.
    for (const auto& row : dropped)
        rows.push_back (rowOf (row.report, row.tier, ListenerState::reconnecting));

    const auto listed = std::min (rows.size(), rowsListed);
    // Only the first listed rows end up in order; the rest are merely summed, so their order is
    // irrelevant. With 30 rows and rowsListed 20, 20 are sorted and 10 go into others.
    std::partial_sort (rows.begin(), rows.begin() + static_cast<std::ptrdiff_t> (listed), rows.end(), worseOff);
    for (auto row = rows.begin() + static_cast<std::ptrdiff_t> (listed); row != rows.end(); ++row)
    {
        auto& others = summary.others;
        ++others.count;
        ++others.perState[static_cast<std::size_t> (row->state)];
        others.glitches += row->glitches;
        others.lost += row->lost;
    }
    // Cuts off the rows just added to others, so it has to follow that loop.
    rows.resize (listed);
    summary.rows = std::move (rows);
    return listenerProtocol::roomSummary (summary);
}
} // namespace orra::relay
