// SPDX-License-Identifier: AGPL-3.0-or-later
// Fan-out of one 48 kHz room to 1, 10, 100 and 1000 WebSocket listeners on
// loopback: packets delivered, the relay thread's CPU time per delivered
// megabyte, packets per WebSocket message, delivery lag and queue drops.
// First the relay on one event loop pinned to one core, the listeners on the
// other; then 1 and 2 loops side by side, nothing pinned: the relay's CPU
// (the whole process but the listeners' and the sender's threads) per
// delivered megabyte, lag and drops.
#include "service/RelayServer.h"
#include "RelayBench.h"

#include <StreamPacket.h>

#include <boost/asio.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <algorithm>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using orra::bench::BenchRig;
using orra::bench::metric;
using orra::bench::processCpuSeconds;
using orra::bench::threadCpuSeconds;

namespace
{
using orra::bench::pinToCore;
using Counters = orra::bench::DeliveryCounters;
constexpr double packetSeconds = Counters::packetSeconds;

// loops 0: one loop pinned to core 0, listeners pinned to core 1.
void run (int listeners, double seconds, std::size_t loops = 0)
{
    const bool pinned = loops == 0;
    BenchRig rig (BenchRig::loopbackConfig (std::max<std::size_t> (1, loops)));
    auto& relay = rig.relay;
    if (pinned)
        pinToCore (rig.relayThread, 0);

    Counters counters;
    for (int i = 0; i < listeners; ++i)
        rig.listen ("/quelto/bench/ws", [&counters] (const std::uint8_t* data, std::size_t bytes, std::int64_t arrived)
                    { counters.count (data, bytes, arrived); });
    rig.runListeners();
    if (pinned)
        pinToCore (rig.clientThread, 1);

    const auto packets = static_cast<int> (seconds * 48000.0 / 256.0);
    // The relay's CPU: its one thread, or the process but the listeners and this sender.
    const auto relayCpu = [&]
    {
        return pinned ? threadCpuSeconds (rig.relayThread.native_handle())
                      : processCpuSeconds() - threadCpuSeconds (rig.clientThread.native_handle()) - threadCpuSeconds (pthread_self());
    };
    const auto cpuBefore = relayCpu();
    const auto start = std::chrono::steady_clock::now();
    counters.startNanoseconds.store (std::chrono::duration_cast<std::chrono::nanoseconds> (start.time_since_epoch()).count());

    orra::bench::streamInRealTime (relay.udpPort(), "bench", packets, start);

    const auto expected = static_cast<std::uint64_t> (packets) * static_cast<std::uint64_t> (listeners);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
    while (counters.packets.load() < expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));

    const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    const auto cpu = relayCpu() - cpuBefore;
    const auto megabytes = static_cast<double> (counters.bytes.load()) / 1.0e6;
    const auto drops = metric (relay.adminPort(), "orra_relay_listener_queue_drops_total");
    const auto messages = metric (relay.adminPort(), "orra_relay_messages_sent_total");
    const auto delivered = counters.packets.load();

    if (! pinned)
        std::printf ("%zu loop%s, ", loops, loops == 1 ? " " : "s");
    std::printf ("%5d listeners: %llu of %llu packets delivered, relay CPU %5.1f%% of one core, %5.2f ms CPU per MB, "
                 "%4.2f packets per message, lag mean %5.1f ms max %6.1f ms, queue drops %llu\n",
                 listeners, static_cast<unsigned long long> (delivered), static_cast<unsigned long long> (expected),
                 100.0 * cpu / elapsed, megabytes > 0 ? 1000.0 * cpu / megabytes : 0.0,
                 messages > static_cast<std::uint64_t> (listeners) ? static_cast<double> (delivered) / static_cast<double> (messages - static_cast<std::uint64_t> (listeners)) : 0.0,
                 counters.lagMeanMilliseconds(),
                 static_cast<double> (counters.lagMaxMicroseconds.load()) / 1000.0, static_cast<unsigned long long> (drops));
    std::fflush (stdout);
}
} // namespace

int main (int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof (argv[1]) : 5.0;
    std::printf ("one room, 48 kHz (187.5 packets/s, 2102 bytes each), %.0f s per row\n", seconds);
    for (const int listeners : { 1, 10, 100, 1000 })
        run (listeners, seconds);

    std::printf ("\n1 and 2 event loops, nothing pinned (CPU: the relay's threads, %% of one core)\n");
    for (const int listeners : { 100, 1000 })
        for (const std::size_t loops : { 1u, 2u })
            run (listeners, seconds, loops);
    return 0;
}
