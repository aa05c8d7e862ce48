// SPDX-License-Identifier: AGPL-3.0-or-later
// What one cheap source costs the relay when it listens to its own room on
// both Opus tiers and flips the declared rate between 3000 and 3001 Hz on
// every datagram, 500 a second: every change would make the encoders and
// the resampler anew. Measured in one run, on one event loop (the relay's
// thread CPU):
//   steady    a 48 kHz stream at its own pace with the same listeners (the baseline)
//   unbounded the flood with the room's packet budget and restart limit lifted (as before them)
//   bounded   the flood with the relay's defaults
#include "service/RelayServer.h"
#include "RelayBench.h"

#include <OpusFrame.h>
#include <StreamPacket.h>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace
{
struct Figures
{
    double relayCores = 0;
    std::uint64_t datagrams = 0;
    std::uint64_t opusFrames = 0;
    std::uint64_t droppedPacketRate = 0;
};

Figures measure (bool flood, bool bounded, double seconds)
{
    auto config = orra::bench::BenchRig::loopbackConfig (1);
    if (bounded)
    {
        const orra::relay::RelayConfig defaults;
        config.packetRateAllowance = defaults.packetRateAllowance;
        config.minEncoderRestartInterval = defaults.minEncoderRestartInterval;
    }
    else
    {
        config.minEncoderRestartInterval = {};
    }
    orra::bench::BenchRig rig (config);

    std::atomic<std::uint64_t> frames { 0 };
    for (const char* tier : { "high", "low" })
        rig.listen (std::string ("/quelto/flood/ws?tier=") + tier, [&frames] (const std::uint8_t* data, std::size_t bytes, std::int64_t)
        {
            const std::span<const std::uint8_t> message (data, bytes);
            for (std::size_t at = 0, length; at < bytes && (length = orra::protocol::opusFrameLength (message.subspan (at))) > 0; at += length)
                frames.fetch_add (1, std::memory_order_relaxed);
        });
    rig.runListeners();

    asio::io_context senderIo;
    asio::ip::udp::socket sender (senderIo, asio::ip::udp::v4());
    const asio::ip::udp::endpoint destination (asio::ip::make_address ("127.0.0.1"), rig.relay.udpPort());
    std::vector<float> samples (orra::protocol::samplesPerPacket);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float> ((i * 7919) % 200) / 200.0f - 0.15f;

    const double perSecond = flood ? 500.0 : 48000.0 / orra::protocol::framesPerPacket;
    const auto count = static_cast<int> (perSecond * seconds);
    const auto interval = std::chrono::duration<double> (1.0 / perSecond);
    const auto cpuBefore = orra::bench::threadCpuSeconds (rig.relayThread.native_handle());
    const auto start = std::chrono::steady_clock::now();
    for (int sequence = 0; sequence < count; ++sequence)
    {
        const auto rate = flood ? (sequence % 2 == 0 ? 3000 : 3001) : 48000;
        sender.send_to (asio::buffer (orra::protocol::encodePacket ("flood", sequence, rate, samples)), destination);
        std::this_thread::sleep_until (start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (interval * (sequence + 1)));
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    const auto wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    const auto cpu = orra::bench::threadCpuSeconds (rig.relayThread.native_handle()) - cpuBefore;

    Figures figures { .relayCores = cpu / wall,
                      .datagrams = static_cast<std::uint64_t> (count),
                      .opusFrames = frames.load(),
                      .droppedPacketRate = orra::bench::metric (rig.relay.adminPort(),
                                                                "orra_relay_packets_dropped_total{reason=\"packet_rate\"}") };
    rig.stop();
    return figures;
}
} // namespace

int main (int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof (argv[1]) : 4.0;
    std::printf ("Rate-flipping flood (500 datagrams/s, 3000/3001 Hz, High and Data saver listeners), %.0f s each, one loop:\n", seconds);
    std::printf ("%-10s %12s %10s %12s %14s %18s\n", "run", "relay cores", "x steady", "datagrams", "Opus frames", "dropped packet_rate");

    const auto steady = measure (false, true, seconds);
    const auto print = [&] (const char* name, const Figures& f)
    {
        std::printf ("%-10s %12.3f %9.1fx %12llu %14llu %18llu\n", name, f.relayCores, f.relayCores / steady.relayCores,
                     (unsigned long long) f.datagrams, (unsigned long long) f.opusFrames, (unsigned long long) f.droppedPacketRate);
    };
    print ("steady", steady);
    const auto unbounded = measure (true, false, seconds);
    print ("unbounded", unbounded);
    const auto bounded = measure (true, true, seconds);
    print ("bounded", bounded);
    std::printf ("bounded / unbounded relay CPU: %.2f\n", bounded.relayCores / unbounded.relayCores);
    return 0;
}
