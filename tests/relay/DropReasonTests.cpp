// SPDX-License-Identifier: AGPL-3.0-or-later
// Every reason a datagram is dropped has a label of its own, the one the
// metrics have always used.
#include "core/DropReason.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace orra::relay;

TEST (DropReasons, EachHasALabelOfItsOwn)
{
    std::set<std::string> labels;
    // Goes through the values by number, so the reasons have to run from 0 to dropReasonCount - 1
    // without a gap.
    for (std::size_t reason = 0; reason < dropReasonCount; ++reason)
    {
        const std::string label (toString (static_cast<DropReason> (reason)));
        EXPECT_NE (label, "unknown") << reason;
        // insert reports false for a label that is already in the set, which is how two reasons
        // sharing one are found.
        EXPECT_TRUE (labels.insert (label).second) << label << " twice";
    }

    // A reason that comes from a parse error or an ingest result must carry the same text as its
    // source; the remaining three are compared with literals.
    for (const auto error : orra::protocol::allParseErrors)
        EXPECT_EQ (toString (dropReasonOf (error)), orra::protocol::toString (error));
    for (const auto result : { IngestResult::notOwner, IngestResult::roomLimit, IngestResult::senderRoomLimit,
                               IngestResult::roomTooLong, IngestResult::rateUnplayable, IngestResult::late })
        EXPECT_EQ (toString (dropReasonOf (result)), toString (result));
    EXPECT_EQ (toString (DropReason::tooLarge), "too_large");
    EXPECT_EQ (toString (DropReason::clusterNotOwner), "cluster_not_owner");
    EXPECT_EQ (toString (DropReason::senderNotAllowed), "sender_not_allowed");
}
