// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "core/IngestResult.h"

#include <StreamPacket.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace orra::relay
{
// Why a datagram went to no listener: one of the few named here, one of the
// parser's (dropReasonOf (ParseError)) or one of the rooms'
// (dropReasonOf (IngestResult)). A flood of garbage costs a counter's
// increment per datagram, never a string.
enum class DropReason : std::uint8_t
{
    tooLarge,
    clusterClaimPending,
    clusterNotOwner,
    senderNotAllowed, // outside --allowed-senders: dropped before parsing
};

namespace dropReasons
{
inline constexpr std::size_t firstParse = 4;
inline constexpr std::size_t firstRooms = firstParse + std::size (protocol::allParseErrors);
// The rooms' reasons are IngestResult's after forwarded.
inline constexpr std::size_t count = firstRooms + static_cast<std::size_t> (IngestResult::late);
} // namespace dropReasons

inline constexpr std::size_t dropReasonCount = dropReasons::count;

DropReason dropReasonOf (protocol::ParseError error); // not for none
DropReason dropReasonOf (IngestResult result);        // not for forwarded

// The metric label: "too_short", "not_owner", "cluster_not_owner", ...
std::string_view toString (DropReason reason);
} // namespace orra::relay
