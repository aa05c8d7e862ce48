// SPDX-License-Identifier: AGPL-3.0-or-later
// How many relay nodes one NATS server feeds with one room before it falls
// behind: K subscriber connections (as K nodes with listeners in the room)
// on one server, one publisher sending a 48 kHz room's packets (2102 bytes,
// 187.5 a second). Per row: packets delivered of those due, the NATS
// server's CPU, delivery lag (publish to callback) median, p99 and max.
// Every connection runs in this process, on the same machine as the server:
// a row falls behind when packets go missing or p99 passes two packets' 10.7
// ms (beyond that a listener's jitter buffer has to grow for it).
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr std::size_t packetBytes = 2102;
// One packet carries 256 frames, so 256 / 48000 s is about 5.33 ms between sends, or 187.5 packets
// a second.
constexpr double packetSeconds = 256.0 / 48000.0;
const char* const subject = "orra-quelto.room.bench";

// One simulated node. NATS is handed its raw address as the callback closure, so it must stay put
// while the subscription lives; run keeps each one behind a unique_ptr so that a growing vector
// moves only the pointers.
struct Subscriber
{
    natsConnection* connection = nullptr;
    natsSubscription* subscription = nullptr;
    std::atomic<std::uint64_t> received { 0 };
    // Guards lagsMs, which the delivery thread appends to and run reads.
    std::mutex lagLock;
    std::vector<double> lagsMs;
};

// Runs on a NATS library thread. The payload's first eight bytes are the publisher's steady_clock
// tick count, comparable here only because both ends share one process and clock. Dividing by 1e6
// gives milliseconds when the clock ticks in nanoseconds.
void onMessage (natsConnection*, natsSubscription*, natsMsg* message, void* closure)
{
    auto& subscriber = *static_cast<Subscriber*> (closure);
    std::int64_t sentAt = 0;
    std::memcpy (&sentAt, natsMsg_GetData (message), sizeof (sentAt));
    const auto lag = static_cast<double> (Clock::now().time_since_epoch().count() - sentAt) / 1e6;
    // The callback owns the message and has to free it, but only after the timestamp has been
    // copied out of its payload.
    natsMsg_Destroy (message);
    ++subscriber.received;
    const std::scoped_lock guard (subscriber.lagLock);
    subscriber.lagsMs.push_back (lag);
}

// Adds fields 14 and 15 of the Linux stat line, user and system time, at 100 ticks a second: 250
// and 50 ticks give 3.0 s. Fields are split at whitespace, so the process name must contain none.
// An unreadable file gives 0.
double processCpuSeconds (int pid)
{
    std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::atof (field.c_str());
    return ticks / 100.0;
}

natsConnection* connectTo (const std::string& url)
{
    natsOptions* options = nullptr;
    natsOptions_Create (&options);
    natsOptions_SetURL (options, url.c_str());
    // Subscriptions share the library's delivery threads instead of starting one each, which would
    // mean 400 extra threads in the largest row.
    natsOptions_UseGlobalMessageDelivery (options, true);
    // At 187.5 packets a second, 4096 waiting messages are nearly 22 s of the stream.
    natsOptions_SetMaxPendingMsgs (options, 4096);
    natsConnection* connection = nullptr;
    const auto status = natsConnection_Connect (&connection, options);
    natsOptions_Destroy (options);
    if (status != NATS_OK)
    {
        std::fprintf (stderr, "cannot connect to %s: %s\n", url.c_str(), natsStatus_GetText (status));
        std::exit (1);
    }
    return connection;
}

void run (const std::string& url, int serverPid, int nodes, double seconds)
{
    std::vector<std::unique_ptr<Subscriber>> subscribers;
    for (int i = 0; i < nodes; ++i)
    {
        auto subscriber = std::make_unique<Subscriber>();
        subscriber->connection = connectTo (url);
        natsConnection_Subscribe (&subscriber->subscription, subscriber->connection, subject, onMessage, subscriber.get());
        // Waits for the server's reply, so the subscription is in place before the first publish;
        // otherwise early packets would count as missing.
        natsConnection_Flush (subscriber->connection);
        subscribers.push_back (std::move (subscriber));
    }

    auto* publisher = connectTo (url);
    std::vector<std::uint8_t> packet (packetBytes, 0x2a);
    // Rounds down: 5 s gives 937 packets, not 937.5.
    const auto packets = static_cast<int> (seconds / packetSeconds);
    const auto cpuBefore = processCpuSeconds (serverPid);
    const auto start = Clock::now();

    for (int sequence = 0; sequence < packets; ++sequence)
    {
        const auto now = Clock::now().time_since_epoch().count();
        std::memcpy (packet.data(), &now, sizeof (now));
        natsConnection_Publish (publisher, subject, packet.data(), static_cast<int> (packet.size()));
        // Each wake-up is measured from start, not from the previous send, so one late wake-up
        // doesn't shift the rest of the schedule.
        std::this_thread::sleep_until (start + std::chrono::duration_cast<Clock::duration> (
                                                   std::chrono::duration<double> (packetSeconds * (sequence + 1))));
    }
    natsConnection_Flush (publisher);

    const auto expected = static_cast<std::uint64_t> (packets) * static_cast<std::uint64_t> (nodes);
    // Stragglers get up to five seconds; the wait ends sooner once everything has arrived.
    const auto deadline = Clock::now() + std::chrono::seconds (5);
    auto delivered = [&]
    {
        std::uint64_t total = 0;
        for (const auto& s : subscribers)
            total += s->received;
        return total;
    };
    while (delivered() < expected && Clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));

    const auto elapsed = std::chrono::duration<double> (Clock::now() - start).count();
    const auto cpu = processCpuSeconds (serverPid) - cpuBefore;

    std::vector<double> lags;
    for (auto& s : subscribers)
    {
        const std::scoped_lock guard (s->lagLock);
        lags.insert (lags.end(), s->lagsMs.begin(), s->lagsMs.end());
    }
    std::sort (lags.begin(), lags.end());
    // Picks from the sorted lags by rank: with 937 of them, q = 0.99 gives index 927. The empty
    // check comes first because size() - 1 would wrap around.
    const auto at = [&] (double q) { return lags.empty() ? 0.0 : lags[std::min (lags.size() - 1, static_cast<std::size_t> (q * static_cast<double> (lags.size())))]; };

    std::printf ("%4d nodes: %llu of %llu packets delivered, nats-server CPU %5.1f%% of one core, "
                 "lag median %6.2f ms p99 %7.2f ms max %7.2f ms%s\n",
                 nodes, static_cast<unsigned long long> (delivered()), static_cast<unsigned long long> (expected),
                 100.0 * cpu / elapsed, at (0.5), at (0.99), lags.empty() ? 0.0 : lags.back(),
                 delivered() < expected || at (0.99) > 2 * packetSeconds * 1000.0 ? "  <- behind" : "");
    std::fflush (stdout);

    natsConnection_Destroy (publisher);
    for (auto& s : subscribers)
    {
        natsSubscription_Destroy (s->subscription);
        natsConnection_Destroy (s->connection);
    }
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf (stderr, "usage: %s nats://host:port NATS-SERVER-PID [SECONDS]\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    const int serverPid = std::atoi (argv[2]);
    const double seconds = argc > 3 ? std::atof (argv[3]) : 5.0;

    std::printf ("one room, 48 kHz (187.5 packets/s, %zu bytes each) through one NATS server, %.0f s per row\n",
                 packetBytes, seconds);
    for (const int nodes : { 1, 10, 50, 100, 200, 400 })
        run (url, serverPid, nodes, seconds);
    // Comes last, once every row has destroyed its own connections and subscriptions.
    nats_Close();
    return 0;
}
