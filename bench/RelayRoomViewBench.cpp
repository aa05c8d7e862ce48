// SPDX-License-Identifier: AGPL-3.0-or-later
// What the room view costs the relay: one 48 kHz room with 1,000 WebSocket
// listeners on loopback on Data saver (Opus at 96 kb/s: with the original,
// 1,000 listeners alone fill the relay's core and leave nothing to compare),
// the relay on one event loop pinned to one core and
// the listeners on the other, run three ways in the same process: without
// reports (the baseline), with every listener reporting every 2 s and one
// page showing the view, and with every listener reporting and showing it
// (a summary to each of them every 2 s); each with the stream playing, then
// with it paused. Prints the relay thread's CPU, the stream's delivery and
// lag, and the text bytes each way; the room view's CPU as a ratio of the
// fan-out's, both measured in the same run.
#include "service/RelayServer.h"
#include "RelayBench.h"

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using orra::bench::BenchListener;
using orra::bench::BenchRig;
using orra::bench::metric;

namespace
{
constexpr int listenerCount = 1000;
constexpr auto reportInterval = std::chrono::seconds (2);

enum class Mode
{
    noReports,
    reportsOneViewer,
    reportsAllViewing,
};

struct Result
{
    double cpuShare = 0;
    std::uint64_t delivered = 0; // Opus frames
    std::uint64_t expected = 0;
    double lagMeanMs = 0;
    double lagMaxMs = 0;
    std::uint64_t reports = 0;
    std::uint64_t refused = 0;
    std::uint64_t summaries = 0;
    std::uint64_t textBytesIn = 0;  // reports and view requests the relay read
    std::uint64_t textBytesOut = 0; // texts the listeners got (summaries, hellos)
};

// A report as a page sends one; ids and figures differ per listener.
std::shared_ptr<const std::string> reportOf (int listener)
{
    char id[17];
    std::snprintf (id, sizeof (id), "%016x", listener + 1);
    return std::make_shared<const std::string> (
        std::string (R"({"type":"report","id":")") + id + R"(","state":")" + (listener % 50 == 0 ? "buffering" : "playing")
        + R"(","delayMs":)" + std::to_string (80 + listener % 200) + R"(,"glitches":)" + std::to_string (listener % 7)
        + R"(,"lost":)" + std::to_string (listener % 13) + R"(,"engine":"webkit","name":"Listener )" + std::to_string (listener) + "\"}");
}

// live: the stream plays; otherwise the room waits with its listeners, and
// what the relay does is the room view's work (and keep-alive pings).
Result run (Mode mode, double seconds, bool live)
{
    auto config = BenchRig::loopbackConfig (1);
    BenchRig rig (config);
    orra::bench::pinToCore (rig.relayThread, 0);

    orra::bench::DeliveryCounters counters;
    std::atomic<std::uint64_t> textBytesOut { 0 };
    std::vector<BenchListener*> listeners;
    for (int i = 0; i < listenerCount; ++i)
    {
        auto& listener = rig.listen ("/quelto/bench/ws?tier=low", [&counters] (const std::uint8_t* data, std::size_t bytes, std::int64_t arrived)
                                     { counters.count (data, bytes, arrived); });
        listener.onText = [&textBytesOut] (std::size_t bytes) { textBytesOut.fetch_add (bytes, std::memory_order_relaxed); };
        listeners.push_back (&listener);
    }
    rig.runListeners();
    orra::bench::pinToCore (rig.clientThread, 1);

    std::uint64_t textBytesIn = 0;
    auto& loop = rig.listenersLoop();
    if (mode != Mode::noReports)
    {
        // Pages that show the view say so once.
        const auto view = std::make_shared<const std::string> (R"({"type":"view","open":true})");
        const auto viewers = mode == Mode::reportsAllViewing ? listenerCount : 1;
        for (int i = 0; i < viewers; ++i)
            asio::post (loop, [listener = listeners[static_cast<std::size_t> (i)], view] { listener->sendText (view); });
        textBytesIn += view->size() * static_cast<std::uint64_t> (viewers);
    }

    const auto packets = static_cast<int> (seconds * 48000.0 / 256.0);
    const auto relayCpu = [&] { return orra::bench::threadCpuSeconds (rig.relayThread.native_handle()); };
    const auto cpuBefore = relayCpu();
    const auto start = std::chrono::steady_clock::now();
    counters.startNanoseconds.store (std::chrono::duration_cast<std::chrono::nanoseconds> (start.time_since_epoch()).count());

    // Each listener reports every 2 s, spread evenly over the interval as
    // pages that opened at different times are: 50 reports every 100 ms.
    std::atomic<bool> reporting { mode != Mode::noReports };
    std::atomic<std::uint64_t> reportBytes { 0 };
    std::thread reporter ([&]
    {
        constexpr int slices = 20;
        const auto slice = std::chrono::duration_cast<std::chrono::steady_clock::duration> (reportInterval) / slices;
        for (int tick = 0; reporting.load(); ++tick)
        {
            for (int i = tick % slices; i < listenerCount; i += slices)
            {
                auto text = reportOf (i);
                reportBytes.fetch_add (text->size(), std::memory_order_relaxed);
                asio::post (loop, [listener = listeners[static_cast<std::size_t> (i)], text = std::move (text)] { listener->sendText (text); });
            }
            std::this_thread::sleep_until (start + slice * (tick + 1));
        }
    });

    if (live)
        orra::bench::streamInRealTime (rig.relay.udpPort(), "bench", packets, start);
    else
        std::this_thread::sleep_until (start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (std::chrono::duration<double> (seconds)));
    reporting = false;
    reporter.join();

    Result result;
    // 10 ms frames; the encoder keeps back what the last frame has not filled.
    result.expected = live ? static_cast<std::uint64_t> (packets * 256 / 480) * listenerCount : 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
    while (counters.packets.load() < result.expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));

    const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    result.cpuShare = (relayCpu() - cpuBefore) / elapsed;
    result.delivered = counters.packets.load();
    result.lagMeanMs = counters.lagMeanMilliseconds();
    result.lagMaxMs = static_cast<double> (counters.lagMaxMicroseconds.load()) / 1000.0;
    const auto port = rig.relay.adminPort();
    result.reports = metric (port, "orra_relay_room_reports_total");
    for (const auto* reason : { "malformed", "too_large", "bad_name", "too_frequent" })
        result.refused += metric (port, std::string ("orra_relay_room_reports_refused_total{reason=\"") + reason + "\"}");
    result.summaries = metric (port, "orra_relay_room_summaries_sent_total");
    result.textBytesIn = textBytesIn + reportBytes.load();
    result.textBytesOut = textBytesOut.load();
    return result;
}
} // namespace

int main (int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof (argv[1]) : 20.0;
    std::printf ("one 48 kHz room, %d listeners on Data saver, %.0f s per row; relay on one loop pinned to core 0\n", listenerCount, seconds);
    const std::pair<Mode, const char*> modes[] = { { Mode::noReports, "no reports" },
                                                   { Mode::reportsOneViewer, "reports, 1 page viewing" },
                                                   { Mode::reportsAllViewing, "reports, all viewing" } };
    // The stream's fan-out fills the relay's core by itself: with it, the room
    // view shows as frames late or lost. Without it (the same room, its
    // producer paused), the room view's own CPU shows, measured against the
    // fan-out's.
    double fanOut = 0;
    double quietBaseline = 0;
    for (const bool live : { true, false })
    {
        std::printf ("%s\n", live ? "the stream playing:" : "the same room, the stream paused:");
        for (const auto& [mode, name] : modes)
        {
            const auto r = run (mode, seconds, live);
            if (mode == Mode::noReports)
                (live ? fanOut : quietBaseline) = r.cpuShare;
            std::printf ("  %-24s relay CPU %5.1f%% of a core", name, 100.0 * r.cpuShare);
            if (! live && mode != Mode::noReports)
                std::printf (" (room view %4.2f%%, %.3fx the fan-out's)", 100.0 * (r.cpuShare - quietBaseline),
                             fanOut > 0 ? (r.cpuShare - quietBaseline) / fanOut : 0.0);
            if (live)
                std::printf (", %llu of %llu frames, lag mean %5.1f ms max %6.1f ms", static_cast<unsigned long long> (r.delivered),
                             static_cast<unsigned long long> (r.expected), r.lagMeanMs, r.lagMaxMs);
            std::printf (", reports taken %llu refused %llu, summaries %llu, texts in %.1f kB/s out %.1f kB/s\n",
                         static_cast<unsigned long long> (r.reports), static_cast<unsigned long long> (r.refused),
                         static_cast<unsigned long long> (r.summaries), static_cast<double> (r.textBytesIn) / 1000.0 / seconds,
                         static_cast<double> (r.textBytesOut) / 1000.0 / seconds);
            std::fflush (stdout);
        }
    }
    return 0;
}
