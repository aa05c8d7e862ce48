// SPDX-License-Identifier: AGPL-3.0-or-later
#include "core/DropReason.h"

#include <cassert>

namespace orra::relay
{
namespace
{
// ParseError's reasons start after none, IngestResult's after forwarded.
constexpr std::size_t parseIndex (protocol::ParseError error) { return static_cast<std::size_t> (error) - 1; }
constexpr std::size_t roomsIndex (IngestResult result) { return static_cast<std::size_t> (result) - 1; }
} // namespace

const char* toString (IngestResult result)
{
    switch (result)
    {
        case IngestResult::forwarded:       return "forwarded";
        case IngestResult::notOwner:        return "not_owner";
        case IngestResult::roomLimit:       return "room_limit";
        case IngestResult::senderRoomLimit: return "sender_room_limit";
        case IngestResult::roomTooLong:     return "room_too_long";
        case IngestResult::rateUnplayable:  return "rate_unplayable";
        case IngestResult::packetRate:      return "packet_rate";
        case IngestResult::late:            return "late";
    }
    // The switch has no default, so a compiler that checks enum switches can report a missing
    // case; this line answers for values outside the enumerators.
    return "unknown";
}

DropReason dropReasonOf (protocol::ParseError error)
{
    assert (error != protocol::ParseError::none);
    return static_cast<DropReason> (dropReasons::firstParse + parseIndex (error));
}

DropReason dropReasonOf (IngestResult result)
{
    // forwarded is 0, so roomsIndex would wrap around and the sum would end at firstRooms - 1, the
    // last of the parser's reasons.
    assert (result != IngestResult::forwarded);
    // The result may lie outside DropReason's named enumerators, which its fixed std::uint8_t type
    // allows. late (7) lands at firstRooms + 6, the last slot below dropReasons::count.
    return static_cast<DropReason> (dropReasons::firstRooms + roomsIndex (result));
}

std::string_view toString (DropReason reason)
{
    const auto index = static_cast<std::size_t> (reason);
    // Undoes dropReasonOf: the + 1 restores the enumerator that roomsIndex shifted down, so
    // firstRooms itself reads as notOwner.
    if (index >= dropReasons::firstRooms && index < dropReasons::count)
        return relay::toString (static_cast<IngestResult> (index - dropReasons::firstRooms + 1));
    if (index >= dropReasons::firstParse && index < dropReasons::firstRooms)
        return protocol::toString (static_cast<protocol::ParseError> (index - dropReasons::firstParse + 1));

    // Only values below firstParse get here, or ones from count up, which match no case.
    switch (reason)
    {
        case DropReason::tooLarge:            return "too_large";
        case DropReason::clusterClaimPending: return "cluster_claim_pending";
        case DropReason::clusterNotOwner:     return "cluster_not_owner";
        case DropReason::senderNotAllowed:    return "sender_not_allowed";
    }
    return "unknown";
}
} // namespace orra::relay
