// SPDX-License-Identifier: AGPL-3.0-or-later
// How many rooms with both Opus tiers in use one relay node sustains, with
// 1 and with 2 event loops: each room streams a 48 kHz tone with noise and
// has one High and one Data saver listener on loopback; a probe room's
// original packets time the path through the control loop (send to
// listener). A row is sustained when every tier listener gets at least 97%
// of its frames over the measured seconds, no listener queue drops a packet
// and the probe's 99th percentile stays under 25 ms. Rooms grow until a row
// fails; the figures of the last sustained row are the result.
#include "service/RelayServer.h"
#include "RelayBench.h"

#include <OpusFrame.h>
#include <StreamPacket.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace
{
constexpr int rate = 48000;
constexpr double packetSeconds = 256.0 / rate;
constexpr double warmUpSeconds = 2.0;
constexpr double framesPerSecond = 100.0; // 10 ms Opus frames

struct Row
{
    int rooms = 0;
    double worstFrameShare = 0;  // of the expected frames, at the listener that got the fewest
    double probeP99Milliseconds = 0;
    std::uint64_t queueDrops = 0;
    double cpuCores = 0;         // the relay's threads, in cores
    bool sustained = false;
};

// A tone with noise: the codec works as hard as on music (silence costs it nothing).
std::vector<float> programme (int packets)
{
    std::minstd_rand random (7);
    std::uniform_real_distribution<float> noise (-0.1f, 0.1f);
    std::vector<float> samples (static_cast<std::size_t> (packets) * orra::protocol::samplesPerPacket);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.4f * static_cast<float> (std::sin (2.0 * std::numbers::pi * 440.0 * double (i / 2) / rate)) + noise (random);
    return samples;
}

Row measure (int rooms, std::size_t loops, double seconds)
{
    orra::bench::BenchRig rig (orra::bench::BenchRig::loopbackConfig (loops));
    auto& relay = rig.relay;

    std::atomic<bool> counting { false };
    const auto listeners = static_cast<std::size_t> (2 * rooms);
    std::vector<std::atomic<std::uint64_t>> frames (listeners);
    for (std::size_t i = 0; i < listeners; ++i)
        rig.listen ("/quelto/room-" + std::to_string (i / 2) + "/ws?tier=" + (i % 2 == 0 ? "high" : "low"),
                    [&count = frames[i], &counting] (const std::uint8_t* data, std::size_t bytes, std::int64_t)
        {
            if (! counting.load (std::memory_order_relaxed))
                return;
            const std::span<const std::uint8_t> message (data, bytes);
            for (std::size_t at = 0, length; at < bytes && (length = orra::protocol::opusFrameLength (message.subspan (at))) > 0; at += length)
                count.fetch_add (1, std::memory_order_relaxed);
        });

    // The probe's lag: arrival against when its packet was sent. Read on the listeners' thread only.
    std::vector<double> lagMilliseconds;
    std::vector<std::int64_t> sentAt;
    rig.listen ("/quelto/probe/ws", [&] (const std::uint8_t* data, std::size_t bytes, std::int64_t arrived)
    {
        const std::span<const std::uint8_t> message (data, bytes);
        for (std::size_t at = 0, length; at < bytes && (length = orra::protocol::packetLength (message.subspan (at))) > 0; at += length)
        {
            std::int64_t sequence = 0;
            std::memcpy (&sequence, data + at + orra::protocol::magicFieldSize + 6, sizeof (sequence));
            if (counting.load() && sequence >= 0 && static_cast<std::size_t> (sequence) < sentAt.size())
                lagMilliseconds.push_back (static_cast<double> (arrived - sentAt[static_cast<std::size_t> (sequence)]) / 1e6);
        }
    });
    rig.runListeners();

    const auto packets = static_cast<int> ((warmUpSeconds + seconds) / packetSeconds);
    const auto warmUpPackets = static_cast<int> (warmUpSeconds / packetSeconds);
    sentAt.assign (static_cast<std::size_t> (packets), 0);
    const auto samples = programme (200);
    asio::io_context senderIo;
    asio::ip::udp::socket sender (senderIo, asio::ip::udp::v4());
    sender.set_option (asio::socket_base::send_buffer_size (4 * 1024 * 1024));
    const asio::ip::udp::endpoint destination (asio::ip::make_address ("127.0.0.1"), relay.udpPort());

    const auto interval = std::chrono::duration<double> (packetSeconds);
    const auto start = std::chrono::steady_clock::now();
    double cpuAtWarmUp = 0;
    double cpuAtEnd = 0;
    const auto relayCpu = [&] { return orra::bench::processCpuSeconds() - orra::bench::threadCpuSeconds (rig.clientThread.native_handle())
                                       - orra::bench::threadCpuSeconds (pthread_self()); };
    std::uint64_t dropsAtWarmUp = 0;

    for (int sequence = 0; sequence < packets; ++sequence)
    {
        if (sequence == warmUpPackets)
        {
            dropsAtWarmUp = orra::bench::metric (relay.adminPort(), "orra_relay_listener_queue_drops_total");
            cpuAtWarmUp = relayCpu();
            counting = true;
        }
        const std::span<const float> packetSamples (samples.data() + static_cast<std::size_t> (sequence % 200) * orra::protocol::samplesPerPacket,
                                                    orra::protocol::samplesPerPacket);
        for (int room = 0; room < rooms; ++room)
            sender.send_to (asio::buffer (orra::protocol::encodePacket ("room-" + std::to_string (room), sequence, rate, packetSamples)),
                            destination);
        sentAt[static_cast<std::size_t> (sequence)] = orra::bench::nowNanoseconds();
        sender.send_to (asio::buffer (orra::protocol::encodePacket ("probe", sequence, rate, packetSamples)), destination);
        std::this_thread::sleep_until (start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (interval * (sequence + 1)));
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    cpuAtEnd = relayCpu();
    counting = false;

    Row row { .rooms = rooms };
    const auto expected = framesPerSecond * seconds;
    std::uint64_t fewest = frames.empty() ? 0 : frames.front().load();
    for (const auto& count : frames)
        fewest = std::min<std::uint64_t> (fewest, count.load());
    row.worstFrameShare = static_cast<double> (fewest) / expected;
    row.queueDrops = orra::bench::metric (relay.adminPort(), "orra_relay_listener_queue_drops_total") - dropsAtWarmUp;
    row.cpuCores = (cpuAtEnd - cpuAtWarmUp) / seconds;

    rig.stop();

    std::sort (lagMilliseconds.begin(), lagMilliseconds.end());
    row.probeP99Milliseconds = lagMilliseconds.empty() ? 1e9 : lagMilliseconds[lagMilliseconds.size() * 99 / 100];
    row.sustained = row.worstFrameShare >= 0.97 && row.queueDrops == 0 && row.probeP99Milliseconds < 25.0;
    return row;
}

void print (std::size_t loops, const Row& row)
{
    std::printf ("%zu loop%s %4d rooms: fewest frames %5.1f%%, probe p99 %6.2f ms, queue drops %4llu, relay CPU %.2f cores  %s\n",
                 loops, loops == 1 ? " " : "s", row.rooms, 100.0 * row.worstFrameShare, row.probeP99Milliseconds,
                 static_cast<unsigned long long> (row.queueDrops), row.cpuCores, row.sustained ? "sustained" : "NOT sustained");
    std::fflush (stdout);
}
} // namespace

int main (int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof (argv[1]) : 4.0;
    std::printf ("rooms with a High and a Data saver listener each, 48 kHz, %.0f s measured per row after %.0f s\n", seconds,
                 warmUpSeconds);

    std::vector<Row> best;
    for (const std::size_t loops : { 1u, 2u })
    {
        Row lastSustained;
        for (const int rooms : { 5, 10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 100, 120, 150 })
        {
            const auto row = measure (rooms, loops, seconds);
            print (loops, row);
            if (! row.sustained)
                break;
            lastSustained = row;
        }
        best.push_back (lastSustained);
    }

    std::printf ("\nsustained: 1 loop %d rooms (probe p99 %.2f ms), 2 loops %d rooms (probe p99 %.2f ms): %.2f times the rooms\n",
                 best[0].rooms, best[0].probeP99Milliseconds, best[1].rooms, best[1].probeP99Milliseconds,
                 best[0].rooms > 0 ? double (best[1].rooms) / best[0].rooms : 0.0);
    return 0;
}
