// SPDX-License-Identifier: AGPL-3.0-or-later
// The compressed tiers: what a listener hears through Opus, and how many
// encoders a room costs.
#include "RoomTestHelpers.h"

#include <OpusFrame.h>

#include <gtest/gtest.h>

#include <thread>
#include <opus/opus.h>

#include <cmath>
#include <limits>
#include <numbers>

using namespace orra::relay;
namespace protocol = orra::protocol;

namespace
{
constexpr double toneHz = 440.0;
constexpr float toneAmplitude = 0.5f;

// Packets of a stereo sine at rate, from the stream's start.
class ToneSource
{
public:
    ToneSource (int rateToUse, std::string roomToUse = "tone") : rate (rateToUse), room (std::move (roomToUse)) {}

    std::vector<std::uint8_t> nextPacket()
    {
        std::vector<float> samples (protocol::samplesPerPacket);
        for (int frame = 0; frame < protocol::framesPerPacket; ++frame)
        {
            const auto value = toneAt (double (sequence * protocol::framesPerPacket + frame));
            samples[2 * (std::size_t) frame] = value;
            samples[2 * (std::size_t) frame + 1] = value;
        }
        return protocol::encodePacket (room, sequence++, rate, samples);
    }

    float toneAt (double position) const
    {
        return toneAmplitude * static_cast<float> (std::sin (2.0 * std::numbers::pi * toneHz * position / rate));
    }

    const int rate;
    const std::string room;
    int64_t sequence = 0;
};

struct DecodedTier
{
    std::vector<float> left; // 48 kHz
    std::vector<int64_t> positions;
    std::vector<std::uint32_t> sequences;
    std::vector<int> sentAfterPacket; // the packet whose push gave each frame
};

// Encodes seconds of the tone for tier (then flushes, as when the stream
// goes quiet, when asked) and decodes every frame with libopus.
DecodedTier throughTier (Tier tier, int rate, double seconds, bool flushAtEnd = false)
{
    ToneSource source (rate);
    std::unique_ptr<TierEncoder> encoder;
    int error = 0;
    const auto decoder = std::unique_ptr<OpusDecoder, decltype (&opus_decoder_destroy)> (
        opus_decoder_create (protocol::opusSampleRate, 2, &error), &opus_decoder_destroy);
    EXPECT_EQ (error, OPUS_OK);

    DecodedTier out;
    std::vector<float> pcm (protocol::opusFrameSamples * 2);
    const auto packets = static_cast<int> (seconds * rate / protocol::framesPerPacket);
    for (int i = 0; i < packets; ++i)
    {
        const auto bytes = source.nextPacket();
        const auto packet = protocol::parsePacket (bytes).packet;
        if (encoder == nullptr)
            encoder = makeOpusEncoder (tier, packet);

        std::vector<SharedBytes> messages;
        encoder->push (packet, messages);
        if (flushAtEnd && i == packets - 1)
            encoder->flush (messages);
        for (const auto& message : messages)
        {
            const auto frame = protocol::parseOpusFrame (*message);
            EXPECT_TRUE (frame.has_value());
            if (! frame)
                continue;
            out.positions.push_back (frame->framePosition);
            out.sequences.push_back (frame->sequence);
            out.sentAfterPacket.push_back (i);
            const auto samples = opus_decode_float (decoder.get(), frame->payload.data(), (opus_int32) frame->payload.size(),
                                                    pcm.data(), protocol::opusFrameSamples, 0);
            EXPECT_EQ (samples, protocol::opusFrameSamples);
            for (int s = 0; s < samples; ++s)
                out.left.push_back (pcm[2 * (std::size_t) s]);
        }
    }
    return out;
}

// Frequency from the zero crossings (interpolated) of samples at rate.
double measuredFrequency (std::span<const float> samples, double rate)
{
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0)
        {
            const double at = double (i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (first < 0)
                first = at;
            else
                ++crossings;
            last = at;
        }
    return crossings > 0 ? crossings * rate / (last - first) : 0;
}

double rmsDb (std::span<const float> samples)
{
    double sum = 0;
    for (const auto s : samples)
        sum += double (s) * s;
    return 10 * std::log10 (sum / double (samples.size()));
}

struct TierCase
{
    Tier tier;
    int rate;
};

class OpusTierTone : public ::testing::TestWithParam<TierCase>
{
};
} // namespace

TEST_P (OpusTierTone, PlaysTheToneAtItsFrequencyAndLevelWithFramesInOrder)
{
    const auto [tier, rate] = GetParam();
    const auto decoded = throughTier (tier, rate, 1.5);
    ASSERT_GT (decoded.left.size(), 48000u);

    // Past the codec's and the resampler's start.
    const std::span<const float> steady (decoded.left.begin() + 9600, decoded.left.end());
    EXPECT_NEAR (measuredFrequency (steady, protocol::opusSampleRate), toneHz, 1.0);
    const double sentDb = 20 * std::log10 (toneAmplitude / std::sqrt (2.0));
    EXPECT_NEAR (rmsDb (steady), sentDb, 0.5);

    // Sequences count up by one; positions by 10 ms at the source's rate.
    const double framesPer10ms = rate / 100.0;
    for (std::size_t i = 1; i < decoded.positions.size(); ++i)
    {
        ASSERT_EQ (decoded.sequences[i], decoded.sequences[i - 1] + 1);
        ASSERT_NEAR (double (decoded.positions[i] - decoded.positions[i - 1]), framesPer10ms, 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P (TiersAndRates, OpusTierTone,
                          ::testing::Values (TierCase { Tier::high, 48000 }, TierCase { Tier::low, 48000 },
                                             TierCase { Tier::high, 44100 }, TierCase { Tier::high, 96000 },
                                             TierCase { Tier::low, 44100 },
                                             // the slowest and fastest rates a stream may have
                                             TierCase { Tier::low, protocol::minPlayableSampleRate },
                                             TierCase { Tier::high, protocol::maxSampleRate }),
                          [] (const auto& info)
                          { return std::string (toString (info.param.tier)) + "_" + std::to_string (info.param.rate); });

class OpusTierAtRate : public ::testing::TestWithParam<int>
{
};

TEST_P (OpusTierAtRate, FramePositionNamesTheSourceFrameOfTheFirstDecodedSample)
{
    const int rate = GetParam();
    const auto decoded = throughTier (Tier::high, rate, 0.5);
    ToneSource reference (rate);
    if (rate == protocol::opusSampleRate)
        EXPECT_EQ (decoded.positions.front(), -protocol::opusPreSkip) << "the first frame starts with the codec's warm-up";

    // Decoded sample i of frame k plays source frame positions[k] + i (in
    // source frames): the tone, shifted by the lag that best matches it,
    // lines up within a source frame, or the tiers would not join in phase.
    const std::size_t firstFrame = 10;
    const double sourcePerDecoded = double (rate) / protocol::opusSampleRate;
    int bestLag = 0;
    double best = -1e9;
    for (int lag = -24; lag <= 24; ++lag)
    {
        double dot = 0;
        for (int i = 0; i < 480; ++i)
            dot += decoded.left[firstFrame * 480 + (std::size_t) i]
                   * reference.toneAt (double (decoded.positions[firstFrame]) + (i + lag) * sourcePerDecoded);
        if (dot > best)
            best = dot, bestLag = lag;
    }
    EXPECT_LE (std::abs (bestLag), std::ceil (protocol::opusSampleRate / double (rate)));
}

// A listener's buffer covers the gaps between frames: frames that the
// resampler hands out in bursts of several at a time, or only some packets
// after a (re)start, make every listener of the stream wait longer.
TEST_P (OpusTierAtRate, FramesLeaveAsSoonAsTheSourceHasSentTheirSamples)
{
    const int rate = GetParam();
    const auto decoded = throughTier (Tier::high, rate, 0.5);
    ASSERT_FALSE (decoded.sentAfterPacket.empty());

    // The packet that completes 10 ms of source (and the codec's lookahead) sends the frame.
    const double packetsPerFrame = rate / 100.0 / protocol::framesPerPacket;
    EXPECT_LE (decoded.sentAfterPacket.front(), static_cast<int> (std::ceil (packetsPerFrame))) << "the first frame";
    for (std::size_t k = 1; k < decoded.sentAfterPacket.size(); ++k)
        ASSERT_LE (decoded.sentAfterPacket[k] - decoded.sentAfterPacket[k - 1], static_cast<int> (std::ceil (packetsPerFrame)))
            << "frame " << k;
}

INSTANTIATE_TEST_SUITE_P (Rates, OpusTierAtRate, ::testing::Values (48000, 44100, 96000, 22050),
                          [] (const auto& info) { return std::to_string (info.param); });

// A stream may run up to the highest sequence a packet can carry (its frame
// position near INT64_MAX): every frame's position, the flush's included,
// is reckoned without overflowing (the sanitizer build traps one).
TEST (OpusTier, AStreamAtTheHighestSequencesEncodesToItsEnd)
{
    for (const int rate : { 48000, 44100, protocol::minPlayableSampleRate, protocol::maxSampleRate })
    {
        SCOPED_TRACE (rate);
        constexpr int64_t last = std::numeric_limits<int64_t>::max() / protocol::framesPerPacket;
        std::unique_ptr<TierEncoder> encoder;
        std::vector<SharedBytes> messages;
        const std::vector<float> samples (protocol::samplesPerPacket, 0.25f);
        for (int64_t sequence = last - 40; sequence <= last; ++sequence)
        {
            const auto bytes = protocol::encodePacket ("edge", sequence, rate, samples);
            const auto packet = protocol::parsePacket (bytes).packet;
            ASSERT_EQ (packet.sequence, sequence);
            if (! encoder)
                encoder = makeOpusEncoder (Tier::high, packet);
            encoder->push (packet, messages);
        }
        encoder->flush (messages);
        ASSERT_GT (messages.size(), 1u);
        int64_t previous = std::numeric_limits<int64_t>::min();
        for (const auto& message : messages)
        {
            const auto frame = protocol::parseOpusFrame (*message);
            ASSERT_TRUE (frame);
            EXPECT_GT (frame->framePosition, previous);
            // From the first packet's, less the codec's lookahead at the source's rate.
            EXPECT_GE (frame->framePosition, (last - 40) * protocol::framesPerPacket
                                                 - int64_t (protocol::opusPreSkip) * rate / protocol::opusSampleRate - 1);
            previous = frame->framePosition;
        }
    }
}

TEST (OpusTier, NonFiniteAndHugeSamplesNeverReachTheListener)
{
    auto encoder = std::unique_ptr<TierEncoder>();
    int error = 0;
    const auto decoder = std::unique_ptr<OpusDecoder, decltype (&opus_decoder_destroy)> (
        opus_decoder_create (protocol::opusSampleRate, 2, &error), &opus_decoder_destroy);
    const float hostile[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, std::numeric_limits<float>::max() };
    std::vector<float> pcm (protocol::opusFrameSamples * 2);
    float loudest = 0;
    for (int sequence = 0; sequence < 40; ++sequence)
    {
        std::vector<float> samples (protocol::samplesPerPacket);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = hostile[(i + (std::size_t) sequence) % std::size (hostile)];
        const auto bytes = protocol::encodePacket ("bad", sequence, 48000, samples);
        const auto packet = protocol::parsePacket (bytes).packet;
        if (! encoder)
            encoder = makeOpusEncoder (Tier::low, packet);
        std::vector<SharedBytes> messages;
        encoder->push (packet, messages);
        for (const auto& message : messages)
        {
            const auto frame = protocol::parseOpusFrame (*message);
            ASSERT_TRUE (frame);
            ASSERT_EQ (opus_decode_float (decoder.get(), frame->payload.data(), (opus_int32) frame->payload.size(), pcm.data(),
                                          protocol::opusFrameSamples, 0),
                       protocol::opusFrameSamples);
            for (const auto s : pcm)
            {
                ASSERT_TRUE (std::isfinite (s));
                loudest = std::max (loudest, std::abs (s));
            }
        }
    }
    EXPECT_LT (loudest, 2.0f) << "held to full scale before encoding (the codec may overshoot a little)";
}

//==============================================================================
namespace
{
struct RecordingSink final : ListenerSink
{
    std::vector<SharedBytes> opusFrames;
    int64_t packets = 0;
    std::vector<std::string> texts;
    Tier tier = Tier::original;

    void deliverPacket (const SharedBytes& bytes) override
    {
        if (protocol::parseOpusFrame (*bytes))
            opusFrames.push_back (bytes);
        else
            ++packets;
    }
    void deliverText (const SharedText& message) override { texts.push_back (*message); }
    void tierChanged (Tier newTier) override { tier = newTier; }
    void goAway() override {}
    std::size_t loop() const override { return 0; }
};

// Every call that reaches listeners runs the loop after it.
struct TierFixture
{
    explicit TierFixture (EncoderFactory factory = makeOpusEncoder)
        : rooms (config, metrics, loops, [this] (const std::string& line) { logLines.push_back (line); }, std::move (factory))
    {
    }

    std::shared_ptr<RecordingSink> listen (Tier tier, const std::string& room = "tone")
    {
        auto sink = std::make_shared<RecordingSink>();
        EXPECT_EQ (rooms.join (room, "192.0.2." + std::to_string (++clients % 200), sink, tier),
                   RoomDirectory::JoinResult::joined);
        loops.runAll();
        return sink;
    }

    void stream (ToneSource& source, int packets)
    {
        for (int i = 0; i < packets; ++i)
        {
            const auto datagram = std::make_shared<const std::vector<std::uint8_t>> (source.nextPacket());
            const auto parsed = protocol::parsePacket (*datagram);
            ASSERT_EQ (rooms.ingest (parsed.packet, { boost::asio::ip::make_address ("10.0.0.1"), 5000 }, datagram, Clock::now()),
                       IngestResult::forwarded);
            loops.runAll();
        }
    }

    void changeTier (const std::shared_ptr<RecordingSink>& sink, Tier tier)
    {
        rooms.changeTier ("tone", sink.get(), tier);
        loops.runAll();
    }

    RelayConfig config { .packetRateAllowance = 1.0e6 }; // streamed faster than real time
    Metrics metrics;
    std::vector<std::string> logLines;
    orra::relay::test::QueuedLoops loops;
    RoomDirectory rooms;
    int clients = 0;
};

// Fails on its nth push.
class FailingEncoder final : public TierEncoder
{
public:
    explicit FailingEncoder (int pushesBeforeFailing) : left (pushesBeforeFailing) {}
    void push (const protocol::PacketView&, std::vector<SharedBytes>&) override
    {
        if (--left < 0)
            throw EncoderError ("out of memory in the codec");
    }
    void restart (const protocol::PacketView&) override {}
    void flush (std::vector<SharedBytes>&) override {}

private:
    int left;
};
} // namespace

TEST (TierEncoders, OnePerRoomAndTierHoweverManyListenersAndNoneOnceTheyLeave)
{
    TierFixture fixture;
    std::vector<std::shared_ptr<RecordingSink>> high, low, original;
    for (int i = 0; i < 5; ++i)
        high.push_back (fixture.listen (Tier::high));
    for (int i = 0; i < 3; ++i)
        low.push_back (fixture.listen (Tier::low));
    original.push_back (fixture.listen (Tier::original));
    EXPECT_EQ (fixture.rooms.encoderCount(), 0u) << "encoders start with the stream";

    ToneSource source (48000);
    fixture.stream (source, 150);
    EXPECT_EQ (fixture.rooms.encoderCount(), 2u);
    EXPECT_EQ (fixture.metrics.encodersStarted, 2u);
    const auto frames = 150 * protocol::framesPerPacket / protocol::opusFrameSamples; // 80
    EXPECT_EQ (fixture.metrics.framesEncoded[indexOf (Tier::high)], (std::uint64_t) frames);
    EXPECT_EQ (fixture.metrics.framesEncoded[indexOf (Tier::low)], (std::uint64_t) frames);

    // Every listener of a tier gets the very same frames; the original's get packets only.
    for (const auto& sink : high)
    {
        ASSERT_EQ (sink->opusFrames.size(), (std::size_t) frames);
        EXPECT_EQ (sink->packets, 0);
        for (std::size_t i = 0; i < sink->opusFrames.size(); ++i)
            EXPECT_EQ (sink->opusFrames[i], high.front()->opusFrames[i]);
    }
    EXPECT_EQ (original.front()->packets, 150);
    EXPECT_TRUE (original.front()->opusFrames.empty());

    // The last of a tier's listeners leaving or moving away releases its
    // encoder (at once here; see ListenersFlippingTiersMakeNoEncoderAnew).
    fixture.config.idleEncoderKeep = {};
    for (const auto& sink : high)
        fixture.rooms.leave ("tone", "", sink.get());
    fixture.loops.runAll();
    EXPECT_EQ (fixture.rooms.encoderCount(), 1u);
    for (const auto& sink : low)
        fixture.changeTier (sink, Tier::original);
    EXPECT_EQ (fixture.rooms.encoderCount(), 0u);
    fixture.stream (source, 10);
    EXPECT_EQ (low.front()->packets, 10);
    EXPECT_EQ (fixture.rooms.listenersPerTier()[indexOf (Tier::original)], 4u);
}

TEST (TierEncoders, AFailedEncoderIsLoggedOnceAndItsListenersMoveToTheOriginal)
{
    TierFixture fixture ([] (Tier, const protocol::PacketView&) { return std::make_unique<FailingEncoder> (3); });
    const auto one = fixture.listen (Tier::high);
    const auto two = fixture.listen (Tier::high);
    ToneSource source (48000);
    fixture.stream (source, 10);

    for (const auto& sink : { one, two })
    {
        EXPECT_EQ (sink->tier, Tier::original);
        ASSERT_FALSE (sink->texts.empty());
        EXPECT_NE (sink->texts.back().find (R"("tier":"original")"), std::string::npos);
        EXPECT_NE (sink->texts.back().find (R"("reason":"encoder_failed")"), std::string::npos);
        EXPECT_EQ (sink->packets, 10 - 3 - 1) << "the original from the packet after the failure on";
    }
    ASSERT_EQ (fixture.logLines.size(), 1u);
    EXPECT_NE (fixture.logLines.front().find ("out of memory in the codec"), std::string::npos);
    EXPECT_EQ (fixture.metrics.encoderFailures, 1u);
    EXPECT_EQ (fixture.rooms.encoderCount(), 0u);

    // Asking for the failed tier again is refused until the stream changes rate.
    fixture.changeTier (one, Tier::high);
    EXPECT_EQ (one->tier, Tier::original);
    EXPECT_NE (one->texts.back().find (R"("reason":"tier_unavailable")"), std::string::npos);
    EXPECT_NE (fixture.rooms.helloFor ("tone").find (R"("name":"high","codec":"opus","bitrate":256000,"available":false)"),
               std::string::npos);

    ToneSource faster (96000);
    fixture.stream (faster, 1);
    fixture.changeTier (one, Tier::high);
    EXPECT_EQ (one->tier, Tier::high);
}

TEST (TierEncoders, FramesCarryTheStreamsPositionsWhenATierStartsMidStream)
{
    TierFixture fixture;
    const auto early = fixture.listen (Tier::original);
    ToneSource source (48000);
    fixture.stream (source, 100);
    const auto late = fixture.listen (Tier::low);
    fixture.stream (source, 50);
    const auto second = fixture.listen (Tier::low);
    fixture.stream (source, 50);

    ASSERT_FALSE (late->opusFrames.empty());
    const auto first = protocol::parseOpusFrame (*late->opusFrames.front());
    EXPECT_TRUE (first->newStream);
    EXPECT_EQ (first->framePosition, 100 * protocol::framesPerPacket - protocol::opusPreSkip);
    const auto joined = protocol::parseOpusFrame (*second->opusFrames.front());
    EXPECT_FALSE (joined->newStream) << "a listener joining a running tier gets its frames as they are";
    EXPECT_NEAR (double (joined->framePosition), 150.0 * protocol::framesPerPacket, 480.0 + protocol::opusPreSkip);
}

// A listener moving between tiers every few packets (Auto may, and so may a
// hostile page in many rooms at once) makes no encoder anew each time: the
// idle encoder waits, starts a fresh codec stream at the live position when
// a listener comes back, and goes once idle for the keep.
TEST (TierEncoders, ListenersFlippingTiersMakeNoEncoderAnew)
{
    TierFixture fixture;
    fixture.config.idleEncoderKeep = std::chrono::milliseconds (300);
    const auto flipper = fixture.listen (Tier::high);
    ToneSource source (48000);
    fixture.stream (source, 10);
    int sent = 10;
    for (int flip = 0; flip < 20; ++flip)
    {
        const auto back = flip % 2 == 1;
        fixture.changeTier (flipper, back ? Tier::high : Tier::original);
        const auto framesBefore = flipper->opusFrames.size();
        fixture.stream (source, 4);
        sent += 4;
        if (back)
        {
            ASSERT_GT (flipper->opusFrames.size(), framesBefore);
            const auto first = protocol::parseOpusFrame (*flipper->opusFrames[framesBefore]);
            EXPECT_TRUE (first->newStream) << "flip " << flip;
            EXPECT_NEAR (double (first->framePosition), (sent - 4.0) * protocol::framesPerPacket, protocol::opusPreSkip + 1.0)
                << "at the live position, flip " << flip;
        }
    }
    EXPECT_EQ (fixture.metrics.encodersStarted, 1u) << "one encoder for twenty flips";

    fixture.changeTier (flipper, Tier::original);
    fixture.stream (source, 2);
    EXPECT_EQ (fixture.rooms.encoderCount(), 1u) << "kept while idle";
    std::this_thread::sleep_for (std::chrono::milliseconds (350));
    fixture.rooms.sweep (Clock::now());
    fixture.loops.runAll();
    EXPECT_EQ (fixture.rooms.encoderCount(), 0u) << "gone once idle for the keep";
}

// When the stream goes quiet, what waits for a full frame is flushed, so an
// Opus listener hears the stream to its last sample; the next packet starts
// a new codec stream at its own position.
TEST (TierEncoders, AStreamThatGoesQuietIsFlushedToItsLastSample)
{
    for (const int rate : { 48000, 44100, 16000 })
    {
        SCOPED_TRACE (std::to_string (rate) + " Hz");
        TierFixture fixture;
        const auto listener = fixture.listen (Tier::low);
        ToneSource source (rate);
        fixture.stream (source, 151);

        // The decoded end of a frame, in the source's samples.
        const auto decodedEnd = [rate] (const SharedBytes& message)
        {
            const auto frame = protocol::parseOpusFrame (*message);
            return frame->framePosition + int64_t (protocol::opusFrameSamples) * rate / protocol::opusSampleRate;
        };
        const int64_t sent = 151 * protocol::framesPerPacket;
        ASSERT_FALSE (listener->opusFrames.empty());
        EXPECT_LT (decodedEnd (listener->opusFrames.back()), sent) << "the stream's end waits for a full frame";

        ASSERT_EQ (fixture.loops.timers.size(), 1u);
        EXPECT_GE (fixture.loops.timers.front()->armedFor, std::chrono::milliseconds (100)) << "well past packets' spacing";
        const auto before = listener->opusFrames.size();
        fixture.loops.fireTimers();
        ASSERT_GT (listener->opusFrames.size(), before);
        EXPECT_GE (decodedEnd (listener->opusFrames.back()), sent) << "heard to the last sample";
        EXPECT_LT (decodedEnd (listener->opusFrames.back()) - sent, 2 * protocol::opusFrameSamples) << "padding, not more";

        const auto flushed = listener->opusFrames.size();
        fixture.loops.fireTimers();
        EXPECT_EQ (listener->opusFrames.size(), flushed) << "nothing more to flush";

        fixture.stream (source, 10);
        ASSERT_GT (listener->opusFrames.size(), flushed);
        const auto resumed = protocol::parseOpusFrame (*listener->opusFrames[flushed]);
        EXPECT_TRUE (resumed->newStream);
        EXPECT_NEAR (double (resumed->framePosition), double (sent), 480.0) << "at the resumed packet's position";
    }
}

// The stream's end fades out: a flush (the source gone quiet, maybe for a
// moment) pads the last frame, and a cut from the tone to that silence is a
// click, whether the stream ends there or a new codec stream joins on.
TEST (TierEncoders, AFlushedStreamFadesOutWithoutAClick)
{
    const auto ownStep = 2.0 * toneAmplitude * std::sin (std::numbers::pi * toneHz / protocol::opusSampleRate);
    for (const auto tier : { Tier::high, Tier::low })
        for (const int rate : { 48000, 44100, 96000, 16000 })
        {
            SCOPED_TRACE (std::string (toString (tier)) + " at " + std::to_string (rate) + " Hz");
            // A length that leaves part of a frame waiting at each rate.
            const auto decoded = throughTier (tier, rate, 0.5 + 37.0 / rate, true);
            // Past the codec's start, which cuts in.
            const auto from = std::size_t (4 * protocol::opusFrameSamples);
            ASSERT_GT (decoded.left.size(), from + protocol::opusFrameSamples);
            double worst = 0;
            for (auto i = from; i < decoded.left.size(); ++i)
                worst = std::max (worst, double (std::abs (decoded.left[i] - decoded.left[i - 1])));
            EXPECT_LT (worst, 1.5 * ownStep) << "the tone's own step is " << ownStep;
            float lastPeak = 0;
            for (auto i = decoded.left.size() - protocol::opusFrameSamples / 4; i < decoded.left.size(); ++i)
                lastPeak = std::max (lastPeak, std::abs (decoded.left[i]));
            EXPECT_LT (lastPeak, toneAmplitude / 4) << "faded out by the end";
        }
}

namespace
{
// Counts what the room asks of its encoders; encodes nothing.
struct CountingEncoder final : TierEncoder
{
    explicit CountingEncoder (int& restartCount) : restarts (restartCount) {}
    void push (const protocol::PacketView&, std::vector<SharedBytes>&) override {}
    void restart (const protocol::PacketView&) override { ++restarts; }
    void flush (std::vector<SharedBytes>&) override {}
    int& restarts;
};
} // namespace

// A source that listens to its own room on the compressed tiers and flips its
// declared rate on every datagram, 500 a second: its room takes about what
// the rate needs and restarts the encoders about once a second. A host that
// really changes rate once is heard at once, on every tier.
TEST (TierEncoders, ARateFlippingFloodCostsItsRoomNoMoreThanAStream)
{
    int made = 0;
    int restarts = 0;
    TierFixture fixture ([&] (Tier, const protocol::PacketView&)
    {
        ++made;
        return std::make_unique<CountingEncoder> (restarts);
    });
    fixture.config.packetRateAllowance = RelayConfig {}.packetRateAllowance;
    const auto original = fixture.listen (Tier::original);
    fixture.listen (Tier::high);
    fixture.listen (Tier::low);

    const auto start = Clock::now();
    const auto send = [&] (int64_t sequence, int rate, std::chrono::microseconds at)
    {
        const std::vector<float> silence (protocol::samplesPerPacket);
        const auto datagram = std::make_shared<const std::vector<std::uint8_t>> (protocol::encodePacket ("tone", sequence, rate, silence));
        const auto result = fixture.rooms.ingest (protocol::parsePacket (*datagram).packet,
                                                  { boost::asio::ip::make_address ("10.0.0.1"), 5000 }, datagram, start + at);
        fixture.loops.runAll();
        return result;
    };

    using namespace std::chrono_literals;
    int taken = 0;
    int refused = 0;
    for (int i = 0; i < 1000; ++i) // two seconds
    {
        const auto result = send (i, i % 2 == 0 ? 3000 : 3001, i * 2000us);
        (result == IngestResult::forwarded ? taken : refused) += 1;
        EXPECT_TRUE (result == IngestResult::forwarded || result == IngestResult::packetRate) << toString (result);
    }
    const auto budget = RelayConfig {}.packetBurst + 2.0 * RelayConfig {}.packetRateAllowance * 3001 / protocol::framesPerPacket;
    EXPECT_LE (taken, budget + 1);
    EXPECT_EQ (original->packets, taken) << "what the room takes, its listeners get";
    EXPECT_LE (made + restarts, 2 * 3) << "each compressed tier: made once, then at most one restart a second";

    // Later, a host streams at 44.1 kHz, then changes to 48 kHz once: the
    // original and both tiers go on at the new rate with its first packet.
    const auto before = original->packets;
    EXPECT_EQ (send (2000, 44100, 4s), IngestResult::forwarded);
    const auto restartsBefore = restarts;
    EXPECT_EQ (send (2001, 48000, 5200ms), IngestResult::forwarded);
    EXPECT_EQ (original->packets, before + 2);
    EXPECT_EQ (restarts, restartsBefore + 2) << "both tiers restarted at the change";
}
