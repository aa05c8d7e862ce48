// SPDX-License-Identifier: AGPL-3.0-or-later
#include "OpusFrame.h"

#include <algorithm>
#include <type_traits>

namespace orra::protocol
{
namespace
{
// Writes and reads Opus frame messages: a 16-byte header followed by one Opus payload.
// encodeOpusFrame() builds a message, opusFrameLength() finds where one ends in a run of them, and
// parseOpusFrame() takes exactly one apart. The two templates handle integers byte by byte, so the
// layout does not depend on the machine's byte order.
template <typename Int>
void putLittleEndian (std::uint8_t* out, Int value)
{
    const auto bits = static_cast<std::make_unsigned_t<Int>> (value);
    for (std::size_t i = 0; i < sizeof (Int); ++i)
        out[i] = static_cast<std::uint8_t> (bits >> (8 * i));
}

template <typename Int>
Int getLittleEndian (const std::uint8_t* in)
{
    std::make_unsigned_t<Int> bits = 0;
    for (std::size_t i = 0; i < sizeof (Int); ++i)
        bits |= static_cast<std::make_unsigned_t<Int>> (in[i]) << (8 * i);
    return static_cast<Int> (bits);
}
} // namespace

std::vector<std::uint8_t> encodeOpusFrame (const OpusFrameView& frame)
{
    // Sized up front so each field can be written at its fixed offset. The payload's size must fit
    // the 16-bit length field.
    std::vector<std::uint8_t> bytes (opusFrameHeaderSize + frame.payload.size());
    bytes[0] = opusFrameKind;
    bytes[1] = frame.newStream ? opusFrameNewStream : 0;
    putLittleEndian (bytes.data() + 2, static_cast<std::uint16_t> (frame.payload.size()));
    putLittleEndian (bytes.data() + 4, frame.sequence);
    putLittleEndian (bytes.data() + 8, frame.framePosition);
    std::copy (frame.payload.begin(), frame.payload.end(), bytes.begin() + opusFrameHeaderSize);
    return bytes;
}

std::size_t opusFrameLength (std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < opusFrameHeaderSize || bytes[0] != opusFrameKind)
        return 0;
    // N comes from the header alone and may reach past the end of bytes: 16 bytes with N = 200
    // give 216. Compare the result with what is there before slicing.
    return opusFrameHeaderSize + getLittleEndian<std::uint16_t> (bytes.data() + 2);
}

std::optional<OpusFrameView> parseOpusFrame (std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < opusFrameHeaderSize || bytes[0] != opusFrameKind)
        return std::nullopt;

    const auto length = getLittleEndian<std::uint16_t> (bytes.data() + 2);
    if (length == 0 || length > maxOpusPayloadBytes || bytes.size() != opusFrameHeaderSize + length)
        return std::nullopt;

    // payload points into bytes, which must outlive the view.
    return OpusFrameView { .newStream = (bytes[1] & opusFrameNewStream) != 0,
                           .sequence = getLittleEndian<std::uint32_t> (bytes.data() + 4),
                           .framePosition = getLittleEndian<int64_t> (bytes.data() + 8),
                           .payload = bytes.subspan (opusFrameHeaderSize) };
}
} // namespace orra::protocol
