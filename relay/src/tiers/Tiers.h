// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// What a listener may receive: the source's own packets, or Opus at one of
// two bitrates, encoded once per room for all the tier's listeners.

#include "core/Tier.h"
#include "core/Types.h"

#include <StreamPacket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orra::relay
{
// What a listener of the tier receives, in bits per second, frame headers
// included (0 for the original, whose rate is the source's); what listeners
// are shown.
int tierBitrate (Tier tier);
// The codec's share of it: the tier's bitrate less its frames' headers.
int opusBitrate (Tier tier);

struct EncoderError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// One room's stream encoded for one compressed tier: non-finite samples made
// silent, the rest held to full scale, resampled to 48 kHz when the source
// runs at another rate, cut into 10 ms Opus frames. Throws EncoderError when
// the codec or the resampler fails.
class TierEncoder
{
public:
    virtual ~TierEncoder() = default;

    // Encodes one packet; appends the frame messages it completed (often
    // none, sometimes one, two from sources below 24 kHz) to frames.
    virtual void push (const protocol::PacketView& packet, std::vector<SharedBytes>& frames) = 0;

    // The stream starts again at this packet (a restart, a new rate, lost
    // packets): codec and resampler start afresh, the sequence goes on, and
    // the next frame is marked as a new codec stream.
    virtual void restart (const protocol::PacketView& firstPacket) = 0;

    // The stream has gone quiet: encodes what waits for a full frame (and
    // the codec's lookahead), then fades out and pads with silence, so a
    // listener hears the stream to its last sample and no cut after it.
    // Nothing when nothing waits. The next push starts a new codec stream at
    // its packet.
    virtual void flush (std::vector<SharedBytes>& frames) = 0;
};

std::unique_ptr<TierEncoder> makeOpusEncoder (Tier tier, const protocol::PacketView& firstPacket);
} // namespace orra::relay
