// SPDX-License-Identifier: AGPL-3.0-or-later
#include "ingest/DropReason.h"

#include <cassert>

namespace orra::relay
{
// Folds the parser's errors and the rooms' refusals into one set of drop reasons, and turns a
// reason into its metric label. Parser errors are converted by offset, because both enums list
// them in the same order; the rooms' results are mapped case by case. The labels go back the same
// two ways, so a reason carries the text its own layer gives it.
DropReason dropReasonOf (protocol::ParseError error)
{
    // Stops the build when the two runs from tooShort to sizeMismatch differ in length. Order
    // within the runs is not checked, so a new parser error must go in the same place in both
    // enums.
    static_assert (static_cast<int> (DropReason::sizeMismatch) - static_cast<int> (DropReason::tooShort)
                   == static_cast<int> (protocol::ParseError::sizeMismatch) - static_cast<int> (protocol::ParseError::tooShort));
    // none means the packet parsed, so callers check ok() first.
    assert (error != protocol::ParseError::none);
    // An error two places after tooShort in the parser's enum lands two places after tooShort
    // here: 1 + 2 = 3, roomCodeUnterminated.
    return static_cast<DropReason> (static_cast<int> (DropReason::tooShort) + static_cast<int> (error)
                                    - static_cast<int> (protocol::ParseError::tooShort));
}

DropReason dropReasonOf (IngestResult result)
{
    switch (result)
    {
        case IngestResult::notOwner:        return DropReason::notOwner;
        case IngestResult::roomLimit:       return DropReason::roomLimit;
        case IngestResult::senderRoomLimit: return DropReason::senderRoomLimit;
        case IngestResult::roomTooLong:     return DropReason::roomTooLong;
        case IngestResult::rateUnplayable:  return DropReason::rateUnplayable;
        case IngestResult::late:            return DropReason::late;
        // Listed without a default, so a compiler that warns about unhandled enumerators points
        // here when a result is added.
        case IngestResult::forwarded:       break;
    }
    assert (false && "a forwarded packet was not dropped");
    return DropReason::notOwner;
}

std::string_view toString (DropReason reason)
{
    // The reverse of the offset above, valid because the parser's reasons are contiguous.
    if (reason >= DropReason::tooShort && reason <= DropReason::sizeMismatch)
        return protocol::toString (static_cast<protocol::ParseError> (static_cast<int> (reason) - static_cast<int> (DropReason::tooShort)
                                                                      + static_cast<int> (protocol::ParseError::tooShort)));
    switch (reason)
    {
        case DropReason::tooLarge:            return "too_large";
        case DropReason::notOwner:            return relay::toString (IngestResult::notOwner);
        case DropReason::roomLimit:           return relay::toString (IngestResult::roomLimit);
        case DropReason::senderRoomLimit:     return relay::toString (IngestResult::senderRoomLimit);
        case DropReason::roomTooLong:         return relay::toString (IngestResult::roomTooLong);
        case DropReason::rateUnplayable:      return relay::toString (IngestResult::rateUnplayable);
        case DropReason::late:                return relay::toString (IngestResult::late);
        case DropReason::clusterClaimPending: return "cluster_claim_pending";
        case DropReason::clusterNotOwner:     return "cluster_not_owner";
        default:                              break;
    }
    return "unknown";
}
} // namespace orra::relay
