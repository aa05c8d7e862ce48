// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Opus frame message: one frame of a compressed listener tier, sent by the
// relay to listeners over WebSocket. All integers little-endian.
//
//   offset   size   field
//   0        1      kind, 0x01 (a stream packet starts with 'O', 0x4F)
//   1        1      flags: bit 0 = first frame of a new codec stream (reset the decoder)
//   2        2      payload length N, uint16
//   4        4      sequence number, uint32: frames of this tier in this room, +1 per frame
//   8        8      source frame position of the first decoded sample, int64 (at the
//                   source's rate). A new codec stream's first frame starts with 120
//                   samples (2.5 ms at 48 kHz) of the codec's warm-up, ahead of the
//                   first packet the encoder took: players drop them.
//   16       N      one Opus packet: 10 ms at 48 kHz, stereo
//
// Messages may be sent back to back in one WebSocket message, like stream
// packets; each one's length is 16 + N.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orra::protocol
{
inline constexpr std::uint8_t opusFrameKind = 0x01;
inline constexpr std::uint8_t opusFrameNewStream = 0x01;
inline constexpr std::size_t opusFrameHeaderSize = 16;
inline constexpr int opusSampleRate = 48000;
inline constexpr int opusFrameSamples = 480; // 10 ms at 48 kHz
// The encoder's lookahead (restricted low delay): a new codec stream's first
// frame starts with this many samples of warm-up before the stream itself.
inline constexpr int opusPreSkip = 120;
// Opus caps one frame at 1275 bytes.
inline constexpr std::size_t maxOpusPayloadBytes = 1275;

struct OpusFrameView
{
    bool newStream = false;
    std::uint32_t sequence = 0;
    int64_t framePosition = 0;
    std::span<const std::uint8_t> payload;
};

std::vector<std::uint8_t> encodeOpusFrame (const OpusFrameView& frame);

// The length of the frame message that starts at bytes (for messages sent
// back to back); 0 when bytes does not start with one's header.
std::size_t opusFrameLength (std::span<const std::uint8_t> bytes);

// nullopt unless bytes is exactly one well-formed frame message.
std::optional<OpusFrameView> parseOpusFrame (std::span<const std::uint8_t> bytes);
} // namespace orra::protocol
