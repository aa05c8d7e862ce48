// SPDX-License-Identifier: AGPL-3.0-or-later
// libFuzzer target for the stream packet parser: every datagram the relay
// receives goes through it, so no input may crash it or read out of bounds.
#include <StreamPacket.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto result = orra::protocol::parsePacket ({ data, size });

    if (result.ok())
    {
        const auto& packet = result.packet;
        if (size != orra::protocol::packetSize (packet.roomCode.size()) || ! orra::protocol::isValidRoomCode (packet.roomCode)
            || packet.framePosition != packet.sequence * orra::protocol::framesPerPacket)
            std::abort();

        float sum = 0.0f;
        for (std::size_t i = 0; i < orra::protocol::samplesPerPacket; ++i)
            sum += packet.sample (i);
        volatile float sink = sum;
        (void) sink;
    }

    return 0;
}
