// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

namespace orra::relay
{
// What the rooms made of a stream packet: it went out, or why not.
enum class IngestResult
{
    forwarded,
    notOwner,
    roomLimit,
    senderRoomLimit,
    roomTooLong,
    rateUnplayable,
    packetRate, // more packets than the room's declared rate needs
    late,
};

const char* toString (IngestResult result);
} // namespace orra::relay
