// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tiers/Tiers.h"

#include <OpusFrame.h>

#include <opus/opus.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orra::relay
{
int tierBitrate (Tier tier)
{
    switch (tier)
    {
        case Tier::original: return 0;
        case Tier::high:     return 256000;
        case Tier::low:      return 96000;
    }
    return 0;
}

int opusBitrate (Tier tier)
{
    constexpr int framesPerSecond = protocol::opusSampleRate / protocol::opusFrameSamples;
    constexpr int headerBitsPerSecond = static_cast<int> (protocol::opusFrameHeaderSize) * 8 * framesPerSecond;
    return tier == Tier::original ? 0 : tierBitrate (tier) - headerBitsPerSecond;
}

namespace
{
struct OpusEncoderDeleter
{
    void operator() (OpusEncoder* encoder) const { opus_encoder_destroy (encoder); }
};

struct SoxrDeleter
{
    void operator() (soxr_t resampler) const { soxr_delete (resampler); }
};

// floor (a / b) for b > 0, also for negative a.
int64_t floorDivide (int64_t a, int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

class OpusTierEncoder final : public TierEncoder
{
public:
    OpusTierEncoder (Tier tierToUse, const protocol::PacketView& firstPacket) : tier (tierToUse)
    {
        start (firstPacket);
    }

    void push (const protocol::PacketView& packet, std::vector<SharedBytes>& frames) override
    {
        if (flushed)
            restart (packet);
        unflushedInput = true;
        for (std::size_t i = 0; i < protocol::samplesPerPacket; ++i)
        {
            const auto sample = packet.sample (i);
            // Full scale is as loud as a speaker plays; beyond it the codec's
            // range ends, and a NaN or infinity must never reach a listener.
            input[i] = std::isfinite (sample) ? std::clamp (sample, -1.0f, 1.0f) : 0.0f;
        }

        encodeInput (input.data(), static_cast<std::size_t> (protocol::framesPerPacket), frames);
    }

    void restart (const protocol::PacketView& firstPacket) override
    {
        start (firstPacket);
        newStream = true;
    }

    void flush (std::vector<SharedBytes>& frames) override
    {
        if (! unflushedInput)
            return;

        // The stream stops here, and a cut from the last sample to the
        // padding's silence is a click in every listener's ears (the stream
        // may come back a moment later, a new codec stream joining on). The
        // last packet goes on instead, reflected about its last sample so
        // that level and slope carry on, fading out over a few milliseconds.
        const auto fadeFrames = std::min<std::size_t> (protocol::framesPerPacket - 1,
                                                       static_cast<std::size_t> (sourceRate * fadeOutSeconds));
        constexpr auto channels = static_cast<std::size_t> (protocol::channelsPerPacket);
        const auto lastFrame = static_cast<std::size_t> (protocol::framesPerPacket) - 1;
        for (std::size_t k = 0; k < fadeFrames; ++k)
        {
            const auto gain = 0.5f + 0.5f * std::cos (std::numbers::pi_v<float> * float (k + 1) / float (fadeFrames + 1));
            for (std::size_t c = 0; c < channels; ++c)
            {
                const auto reflected = 2.0f * input[lastFrame * channels + c] - input[(lastFrame - 1 - k) * channels + c];
                fadeOut[k * channels + c] = gain * std::clamp (reflected, -1.0f, 1.0f);
            }
        }
        encodeInput (fadeOut.data(), fadeFrames, frames);

        if (resampler != nullptr)
        {
            // No more input: the resampler hands out what it holds.
            std::size_t consumed = 0;
            std::size_t produced = 0;
            do
            {
                if (const auto error = soxr_process (resampler.get(), nullptr, 0, &consumed, resampled.data(),
                                                     resampled.size() / 2, &produced))
                    throw EncoderError (std::string ("resampler failed: ") + error);
                append (resampled.data(), produced, frames);
            } while (produced > 0);
        }

        // The decoder gives a sample out lookahead samples after it went in.
        constexpr auto frameSamples = static_cast<std::size_t> (protocol::opusFrameSamples);
        auto padding = static_cast<std::size_t> (lookahead);
        padding += (frameSamples - (pendingFrames + padding) % frameSamples) % frameSamples;
        const std::array<float, frameSamples * protocol::channelsPerPacket> silence {};
        while (padding > 0)
        {
            const auto take = std::min (padding, frameSamples);
            append (silence.data(), take, frames);
            padding -= take;
        }
        unflushedInput = false;
        flushed = true;
    }

private:
    // A restart at the same rate resets the codec and the resampler in place:
    // making them anew costs milliseconds, resetting them next to nothing.
    void start (const protocol::PacketView& firstPacket)
    {
        if (encoder != nullptr)
        {
            opus_encoder_ctl (encoder.get(), OPUS_RESET_STATE);
        }
        else
        {
            int error = OPUS_OK;
            encoder.reset (opus_encoder_create (protocol::opusSampleRate, protocol::channelsPerPacket,
                                                OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error));
            if (error != OPUS_OK || encoder == nullptr)
                throw EncoderError (std::string ("cannot create the Opus encoder: ") + opus_strerror (error));

            opus_encoder_ctl (encoder.get(), OPUS_SET_BITRATE (opusBitrate (tier)));
            opus_encoder_ctl (encoder.get(), OPUS_SET_SIGNAL (OPUS_SIGNAL_MUSIC));
            opus_int32 codecLookahead = 0;
            opus_encoder_ctl (encoder.get(), OPUS_GET_LOOKAHEAD (&codecLookahead));
            lookahead = codecLookahead;
        }

        if (resampler != nullptr && sourceRate == firstPacket.sampleRate)
        {
            if (const auto error = soxr_clear (resampler.get()))
                throw EncoderError (std::string ("resampler failed: ") + error);
        }
        else
        {
            makeResampler (firstPacket.sampleRate);
        }

        startPosition = firstPacket.framePosition;
        framesEncoded = 0;
        pendingFrames = 0;
        flushed = false;
    }

    void makeResampler (int rate)
    {
        sourceRate = rate;
        resampler.reset();
        if (sourceRate == protocol::opusSampleRate)
            return;

        // Minimum phase: a linear-phase filter of this quality holds its
        // output back and hands it out about a thousand frames at a time,
        // which makes every listener's frames arrive in bursts, and a
        // restarted stream's first frame late. This one gives each packet's
        // worth as it comes, with the same alignment.
        soxr_error_t soxrError = nullptr;
        const auto quality = soxr_quality_spec (SOXR_HQ, SOXR_MINIMUM_PHASE);
        resampler.reset (soxr_create (sourceRate, protocol::opusSampleRate, protocol::channelsPerPacket, &soxrError, nullptr,
                                      &quality, nullptr));
        if (soxrError != nullptr || resampler == nullptr)
            throw EncoderError ("cannot resample " + std::to_string (sourceRate) + " Hz to 48 kHz: "
                                + (soxrError != nullptr ? soxrError : "unknown error"));

        // Room for one packet's worth at the highest rate ratio, and then some.
        const auto framesOut = static_cast<std::size_t> (
            std::ceil (protocol::framesPerPacket * double (protocol::opusSampleRate) / sourceRate)) + 64;
        resampled.assign (framesOut * protocol::channelsPerPacket, 0.0f);
    }

    // Frames at the source's rate, through the resampler when there is one.
    void encodeInput (const float* interleaved, std::size_t frames, std::vector<SharedBytes>& encoded)
    {
        if (resampler == nullptr)
        {
            append (interleaved, frames, encoded);
            return;
        }
        std::size_t consumed = 0;
        std::size_t produced = 0;
        if (const auto error = soxr_process (resampler.get(), interleaved, frames, &consumed, resampled.data(),
                                             resampled.size() / 2, &produced))
            throw EncoderError (std::string ("resampler failed: ") + error);
        append (resampled.data(), produced, encoded);
    }

    void append (const float* interleaved, std::size_t frames, std::vector<SharedBytes>& encoded)
    {
        constexpr auto channels = static_cast<std::size_t> (protocol::channelsPerPacket);
        while (frames > 0)
        {
            const auto take = std::min (frames, static_cast<std::size_t> (protocol::opusFrameSamples) - pendingFrames);
            std::copy_n (interleaved, take * channels, pending.begin() + static_cast<std::ptrdiff_t> (pendingFrames * channels));
            pendingFrames += take;
            interleaved += take * channels;
            frames -= take;

            if (pendingFrames == static_cast<std::size_t> (protocol::opusFrameSamples))
            {
                encodePending (encoded);
                pendingFrames = 0;
            }
        }
    }

    void encodePending (std::vector<SharedBytes>& encoded)
    {
        const auto bytes = opus_encode_float (encoder.get(), pending.data(), protocol::opusFrameSamples, payload.data(),
                                              static_cast<opus_int32> (payload.size()));
        if (bytes < 0)
            throw EncoderError (std::string ("Opus encoding failed: ") + opus_strerror (bytes));

        // The decoder's first sample of this frame is the codec's lookahead
        // behind its first input sample.
        const int64_t decodedStart = framesEncoded * protocol::opusFrameSamples - lookahead;
        const auto position = startPosition + floorDivide (decodedStart * sourceRate, protocol::opusSampleRate);

        encoded.push_back (std::make_shared<const std::vector<std::uint8_t>> (protocol::encodeOpusFrame (
            { .newStream = newStream,
              .sequence = sequence++,
              .framePosition = position,
              .payload = std::span<const std::uint8_t> (payload.data(), static_cast<std::size_t> (bytes)) })));
        newStream = false;
        ++framesEncoded;
    }

    const Tier tier;
    std::unique_ptr<OpusEncoder, OpusEncoderDeleter> encoder;
    std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter> resampler;
    int sourceRate = protocol::opusSampleRate;
    int64_t lookahead = 0;
    int64_t startPosition = 0;
    int64_t framesEncoded = 0;
    std::uint32_t sequence = 0;
    bool newStream = true;
    bool unflushedInput = false; // samples went in since the start or the last flush
    bool flushed = false;        // the codec stream ended with a flush

    static constexpr double fadeOutSeconds = 0.005;

    std::array<float, protocol::samplesPerPacket> input {};
    std::array<float, protocol::samplesPerPacket> fadeOut {}; // what a flush plays past the last packet
    std::vector<float> resampled;
    std::array<float, protocol::opusFrameSamples * protocol::channelsPerPacket> pending {};
    std::size_t pendingFrames = 0;
    std::array<unsigned char, protocol::maxOpusPayloadBytes> payload {};
};
} // namespace

std::unique_ptr<TierEncoder> makeOpusEncoder (Tier tier, const protocol::PacketView& firstPacket)
{
    return std::make_unique<OpusTierEncoder> (tier, firstPacket);
}
} // namespace orra::relay
