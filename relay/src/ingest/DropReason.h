// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "rooms/IngestResult.h"

#include <StreamPacket.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orra::relay
{
// Why a datagram went to no listener. A flood of garbage costs a counter's
// increment per datagram, never a string.
enum class DropReason : std::uint8_t
{
    tooLarge,
    // The parser's reasons, in protocol::ParseError's order (from tooShort).
    tooShort,
    badMagic,
    roomCodeUnterminated,
    roomCodeEmpty,
    roomCodeBadCharacter,
    negativeCounter,
    positionMismatch,
    badSampleRate,
    badChannelCount,
    badFrameCount,
    sizeMismatch,
    // The rooms' reasons.
    notOwner,
    roomLimit,
    senderRoomLimit,
    roomTooLong,
    rateUnplayable,
    late,
    // The cluster's.
    clusterClaimPending,
    clusterNotOwner,
};

inline constexpr std::size_t dropReasonCount = static_cast<std::size_t> (DropReason::clusterNotOwner) + 1;

DropReason dropReasonOf (protocol::ParseError error);
DropReason dropReasonOf (IngestResult result); // not for forwarded

// The metric label: "too_short", "not_owner", "cluster_not_owner", ...
std::string_view toString (DropReason reason);
} // namespace orra::relay
