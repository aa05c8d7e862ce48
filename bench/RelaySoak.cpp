// SPDX-License-Identifier: AGPL-3.0-or-later
// A bounded soak of the relay binary, run as its own process and measured
// from outside: two rooms streaming in real time, steady listeners that check
// every packet byte for byte, listeners joining and leaving (~50 a second,
// from many loopback addresses), a few stalled listeners, a malformed-datagram
// flood, and idle TCP connections held at the per-address cap. Every 30 s it
// prints the relay's RSS, CPU and descriptors; at the end it checks that the
// steady listeners got everything and the descriptors are back where they
// started.
//
// Usage: orra_relay_soak <relay binary> [seconds, default 600]
#include "helpers/RawHttp.h"

#include <StreamPacket.h>

#include <utility> // before Asio: Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/tcp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;

namespace
{
// Both the streamer and the flood pick rooms from this array, and listeners join by the same
// names. Code that alternates rooms uses an index modulo 2, so a third entry would get the stream
// and steady listeners but no churn, stalled or flood traffic.
const std::string rooms[] = { "soak-one", "soak-two" };
constexpr int steadyListenersPerRoom = 8;
constexpr int stalledListeners = 4;
constexpr int churnPerSecond = 50;
constexpr int idleConnections = 128; // the relay's default cap per address
constexpr int garbagePerSecond = 2000;

// Builds the packet for a room and sequence number from those two values alone. The streamer sends
// it and steady listeners rebuild it for comparison, so nothing sent has to be stored. It must
// stay deterministic: a random or time-based sample would make every comparison fail.
std::vector<std::uint8_t> packetFor (const std::string& room, int64_t sequence)
{
    std::vector<float> samples (orra::protocol::samplesPerPacket);
    // The values are a ramp in steps of 0.001 from -1.0 to 1.0 that starts seven steps further on
    // with each packet. Sequence 1, sample 0 gives 7 / 1000 - 1 = -0.993, so a packet delivered in
    // place of its neighbour differs in its audio too.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float> ((sequence * 7 + static_cast<int64_t> (i)) % 2001) / 1000.0f - 1.0f;
    return orra::protocol::encodePacket (room, sequence, 48000, samples);
}

//==============================================================================
struct RelayProcess
{
    pid_t pid = -1;
    std::uint16_t udpPort = 0, httpPort = 0, adminPort = 0;

    // Starts the relay and returns only once its first log line has told which ports it got; that
    // line is the only source of the port numbers. Throws if the line is missing or has another
    // form.
    explicit RelayProcess (const std::string& binary)
    {
        int pipeFds[2];
        if (pipe (pipeFds) != 0)
            throw std::runtime_error ("pipe");

        pid = fork();
        if (pid == 0)
        {
            // The relay's stderr becomes the pipe's write end. Both original descriptors are
            // closed afterwards, so the relay does not inherit them and they do not add to its
            // descriptor count.
            dup2 (pipeFds[1], STDERR_FILENO);
            close (pipeFds[0]);
            close (pipeFds[1]);
            // Port 0 lets the system choose free ports, so a run does not collide with another
            // relay on the machine.
            execl (binary.c_str(), binary.c_str(), "--udp-address", "127.0.0.1", "--udp-port", "0", "--http-address",
                   "127.0.0.1", "--http-port", "0", "--admin-port", "0", "--summary-seconds", "60", nullptr);
            // Reached only if execl failed. _exit leaves without running the parent's exit
            // handlers or flushing its copied stdio buffers.
            _exit (127);
        }
        // The parent has to give up its own write end, or reading the pipe would never reach end
        // of file after the relay exits.
        close (pipeFds[1]);

        // The start line names the ports; the rest of the log goes to our stderr.
        std::string line;
        // Reads one byte at a time so that nothing after the newline is consumed; the thread below
        // picks up exactly there. End of file also ends the loop, and the line then fails the
        // match.
        for (char c; read (pipeFds[0], &c, 1) == 1 && c != '\n';)
            line += c;
        std::smatch match;
        if (! std::regex_search (line, match, std::regex (R"(udp 127\.0\.0\.1:(\d+), listeners on http 127\.0\.0\.1:(\d+).*admin on http 127\.0\.0\.1:(\d+))")))
            throw std::runtime_error ("no start line: " + line);
        udpPort = static_cast<std::uint16_t> (std::stoi (match[1]));
        httpPort = static_cast<std::uint16_t> (std::stoi (match[2]));
        adminPort = static_cast<std::uint16_t> (std::stoi (match[3]));
        std::fprintf (stderr, "%s\n", line.c_str());
        // Keeps the pipe drained for as long as the relay lives, since a full pipe would block the
        // relay in its own logging. The descriptor is captured by value because the array ends
        // with the constructor. The thread ends at end of file.
        std::thread ([fd = pipeFds[0]]
        {
            char buffer[4096];
            for (ssize_t n; (n = read (fd, buffer, sizeof (buffer))) > 0;)
                fwrite (buffer, 1, static_cast<std::size_t> (n), stderr);
            close (fd);
        }).detach();
    }

    ~RelayProcess()
    {
        // Asks the relay to stop and then waits for it, which also reaps the process. The
        // destructor blocks for as long as the relay takes to shut down.
        kill (pid, SIGTERM);
        int status = 0;
        waitpid (pid, &status, 0);
    }

    std::size_t residentKilobytes() const
    {
        // A line such as "VmRSS:   12345 kB" gives 12345: stoul skips the leading blanks and stops
        // at the unit. Without such a line the result is 0.
        std::ifstream status ("/proc/" + std::to_string (pid) + "/status");
        for (std::string line; std::getline (status, line);)
            if (line.starts_with ("VmRSS:"))
                return std::stoul (line.substr (6));
        return 0;
    }

    double cpuSeconds() const
    {
        std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
        std::string text ((std::istreambuf_iterator<char> (stat)), {});
        // The second field is the program's name in parentheses and may itself contain spaces or
        // parentheses, so splitting starts after the last one. The first field read is then number
        // 3, which is why the count below starts at 3.
        std::istringstream fields (text.substr (text.rfind (')') + 2));
        std::string field;
        unsigned long user = 0, system = 0;
        for (int i = 3; fields >> field; ++i)
        {
            // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks a second, 250
            // and 50 give 3.0 s.
            if (i == 14) user = std::stoul (field);
            if (i == 15) { system = std::stoul (field); break; }
        }
        return static_cast<double> (user + system) / static_cast<double> (sysconf (_SC_CLK_TCK));
    }

    std::size_t descriptors() const
    {
        // Counts the entries of the relay's own fd directory. The handle used for iterating
        // belongs to this process, so looking does not change the count.
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator ("/proc/" + std::to_string (pid) + "/fd"))
            ++count;
        return count;
    }
};

//==============================================================================
struct Totals
{
    // Atomic because the listeners' handlers write these on the client thread while main reads
    // them for its reports.
    std::atomic<std::uint64_t> steadyPackets { 0 };
    // Counts packets that are malformed, out of sequence or different in any byte. One that parses
    // but differs is also counted in steadyPackets.
    std::atomic<std::uint64_t> steadyMismatches { 0 };
    std::atomic<std::uint64_t> churnJoined { 0 };
    // Counts churn listeners whose connection or handshake failed; an error in a later read does
    // not count.
    std::atomic<std::uint64_t> churnRefused { 0 };
    std::atomic<std::uint64_t> stalledDropped { 0 };
};

// A WebSocket listener. Steady ones check every packet against what was sent;
// churn ones leave after their first packet; stalled ones never read.
class Listener : public std::enable_shared_from_this<Listener>
{
public:
    enum class Kind { steady, churn, stalled };

    Listener (asio::io_context& io, Kind kindToBe, std::string roomToJoin, Totals& totalsToUse)
        : ws (io), kind (kindToBe), room (std::move (roomToJoin)), totals (totalsToUse)
    {
    }

    // Has to run on the thread that runs the io_context, so callers post it. The source address is
    // chosen per listener because the relay's limits are per address.
    void start (std::uint16_t port, const std::string& from)
    {
        auto& socket = ws.next_layer();
        socket.open (tcp::v4());
        // Set before connecting, because TCP settles its window scaling then. A small buffer makes
        // unread data back up into the relay sooner.
        if (kind == Kind::stalled)
            socket.set_option (asio::socket_base::receive_buffer_size (4096));
        socket.bind ({ asio::ip::make_address (from), 0 });
        // Each handler holds a shared_ptr to its listener, so the object outlives its pending
        // operation even if its vector has already dropped it. This requires listeners to be
        // created with make_shared.
        socket.async_connect ({ asio::ip::make_address ("127.0.0.1"), port }, [self = shared_from_this(), port] (beast::error_code error)
        {
            if (error)
                return self->fail();
            self->ws.async_handshake ("127.0.0.1:" + std::to_string (port), "/quelto/" + self->room + "/ws",
                                      [self] (beast::error_code handshakeError)
            {
                if (handshakeError)
                    return self->fail();
                if (self->kind == Kind::churn)
                    ++self->totals.churnJoined;
                // A stalled listener stops here with no operation pending, so arriving packets
                // stay in the kernel's buffer.
                if (self->kind != Kind::stalled)
                    self->read();
            });
        });
    }

    void close()
    {
        beast::error_code ignored;
        // Drops the TCP connection without a WebSocket close handshake. A pending read completes
        // with an error, which marks the listener done.
        ws.next_layer().close (ignored);
    }

    bool finished() const { return done; }
    std::int64_t nextExpected() const { return expected; }

private:
    void fail()
    {
        if (kind == Kind::churn)
            ++totals.churnRefused;
        done = true;
    }

public:
    // A stalled listener never reads; the kernel tells whether the relay has cut it off.
    bool cutOff()
    {
        // Returns early for listeners already counted or never connected, so each cut-off adds to
        // the total once.
        if (done)
            return true;
        // With no read pending, Asio would never report the end of the connection, so its TCP
        // state is queried. CLOSE_WAIT means the relay has sent its end of stream; CLOSE means the
        // connection is gone, as after a reset.
        tcp_info info {};
        socklen_t size = sizeof (info);
        if (getsockopt (ws.next_layer().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0
            && (info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE))
        {
            ++totals.stalledDropped;
            done = true;
        }
        return done;
    }

private:

    void read()
    {
        // async_read appends to the buffer, so without this the previous message would be checked
        // again.
        buffer.clear();
        ws.async_read (buffer, [self = shared_from_this()] (beast::error_code error, std::size_t)
        {
            if (error)
            {
                self->done = true;
                return;
            }
            // Text messages carry no stream packets and are passed over.
            if (! self->ws.got_text())
                self->check();
            // Only check() moves a churn listener's expected value off -1, so a text message
            // arriving first does not make it leave.
            if (self->kind == Kind::churn && self->expected >= 0)
            {
                self->close();
                self->done = true;
                return;
            }
            // The next read starts only after the last message has been checked, which keeps to
            // the one read at a time that the WebSocket stream permits.
            self->read();
        });
    }

    void check()
    {
        const auto* data = static_cast<const std::uint8_t*> (buffer.data().data());
        const auto size = buffer.size();
        // Packet size depends on the length of the room's name, and is the same for every packet
        // of this room.
        const auto length = orra::protocol::packetSize (room.size());

        // One message may hold several packets back to back. The condition keeps each slice inside
        // the message: with two packets it runs at offsets 0 and length.
        for (std::size_t at = 0; at + length <= size; at += length)
        {
            const std::span<const std::uint8_t> bytes (data + at, length);
            const auto parsed = orra::protocol::parsePacket (bytes);
            if (! parsed.ok())
            {
                ++totals.steadyMismatches;
                // The expected number stays as it was, because an unparsable packet gives no
                // sequence to continue from.
                continue;
            }
            if (kind == Kind::churn)
            {
                // A churn listener joins in mid-stream and cannot know which number comes first,
                // so it takes any and compares no contents.
                expected = parsed.packet.sequence;
                return;
            }
            const auto reference = packetFor (room, expected);
            if (parsed.packet.sequence != expected || ! std::equal (bytes.begin(), bytes.end(), reference.begin(), reference.end()))
                ++totals.steadyMismatches;
            // Continues from what arrived, so one gap counts once: expecting 10 and getting 12
            // adds one mismatch, and 13 is expected next.
            expected = parsed.packet.sequence + 1;
            ++totals.steadyPackets;
        }
    }

    websocket::stream<tcp::socket> ws;
    const Kind kind;
    const std::string room;
    Totals& totals;
    beast::flat_buffer buffer;
    // Steady listeners can start at 0 because main lets them join before the first packet is sent.
    std::int64_t expected = 0; // churn: -1 until the first packet
    bool done = false;

public:
    // Has to be called before start(); otherwise the initial 0 would pass for a packet already
    // received.
    void expectAnyFirst() { expected = -1; }
};

//==============================================================================

std::string metricLine (const std::string& metrics, const std::string& name)
{
    // The leading newline ties the match to the start of a line, so the name inside a "# HELP"
    // line is not taken for the value.
    const auto at = metrics.find ("\n" + name);
    // Returns the whole line without its newlines, or the name with a question mark if the metric
    // is absent. In "\nfoo 5\n" the match is at 0 and the next newline at 6, so five characters
    // are taken: "foo 5".
    return at == std::string::npos ? name + " ?" : metrics.substr (at + 1, metrics.find ('\n', at + 1) - at - 1);
}
} // namespace

// One thread runs all the WebSocket listeners, one streams and one floods, while this one adds
// churn, handles idle connections and prints. The exit code is 0 for a pass, 1 for a failed check
// and 2 for missing arguments.
int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: %s <orra-quelto-relay> [seconds]\n", argv[0]);
        return 2;
    }
    const auto seconds = argc > 2 ? std::atoi (argv[2]) : 600;

    RelayProcess relay (argv[1]);
    // Lets startup settle before the baseline is taken. It must precede the first client, since
    // the final descriptor count is compared with it.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    const auto startRss = relay.residentKilobytes();
    const auto startDescriptors = relay.descriptors();
    const auto startCpu = relay.cpuSeconds();
    std::printf ("soak: %d s; relay pid %d; at start RSS %zu kB, %zu descriptors\n", seconds, relay.pid, startRss, startDescriptors);
    std::fflush (stdout);

    Totals totals;
    asio::io_context io;
    // Keeps run() from returning while no handler is pending.
    auto guard = asio::make_work_guard (io);
    std::thread clientThread ([&io] { io.run(); });

    std::vector<std::shared_ptr<Listener>> steady;
    for (const auto& room : rooms)
        for (int i = 0; i < steadyListenersPerRoom; ++i)
        {
            steady.push_back (std::make_shared<Listener> (io, Listener::Kind::steady, room, totals));
            asio::post (io, [l = steady.back(), port = relay.httpPort] { l->start (port, "127.0.0.1"); });
        }
    // Steady listeners expect packet 0, so they must have joined before the streamer starts.
    // Packets sent earlier would show up as mismatches.
    std::this_thread::sleep_for (std::chrono::seconds (1));

    std::atomic<bool> running { true };
    std::atomic<std::int64_t> sentPerRoom { 0 };

    // Both rooms in real time at 48 kHz.
    std::thread streamer ([&]
    {
        asio::io_context senderIo;
        udp::socket socket (senderIo, udp::v4());
        const udp::endpoint relayEndpoint (asio::ip::make_address ("127.0.0.1"), relay.udpPort);
        const auto begin = SteadyClock::now();
        // 256 frames at 48 kHz last about 5.33 ms.
        const auto interval = std::chrono::duration<double> (256.0 / 48000.0);
        for (std::int64_t sequence = 0; running; ++sequence)
        {
            for (const auto& room : rooms)
                socket.send_to (asio::buffer (packetFor (room, sequence)), relayEndpoint);
            // Stored once both rooms have the packet, so the value equals the number a complete
            // listener expects next.
            sentPerRoom = sequence + 1;
            // Each deadline is computed from the start, so late wake-ups do not add up: after
            // sequence 749 it waits until 750 × 256 / 48000 = 4.0 s.
            std::this_thread::sleep_until (begin + std::chrono::duration_cast<SteadyClock::duration> (interval * static_cast<double> (sequence + 1)));
        }
    });

    // Malformed datagrams from another address, some for the streaming rooms.
    std::thread flood ([&]
    {
        asio::io_context floodIo;
        udp::socket socket (floodIo, udp::endpoint (asio::ip::make_address ("127.0.0.9"), 0));
        const udp::endpoint relayEndpoint (asio::ip::make_address ("127.0.0.1"), relay.udpPort);
        // The fixed seed gives the same series of random numbers in every run.
        std::mt19937 random (7);
        // Well-formed packets for the rooms come too, but only once their
        // owner streams: they must be refused, not take the rooms.
        while (running && sentPerRoom < 10)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        const auto begin = SteadyClock::now();
        for (std::int64_t n = 0; running; ++n)
        {
            // Room and kind of damage both follow from n, so truncated and wrong-owner packets
            // name the first room and bit-flipped ones the second. For example, n = 6 gives an
            // intact packet for soak-one from a sender that does not own it.
            auto junk = packetFor (rooms[n % 2], n);
            switch (n % 4)
            {
                case 0: junk.resize (random() % junk.size()); break;
                case 1: junk[random() % 18] ^= 0x5a; break;
                case 2: break; // well formed, wrong owner
                default: junk.assign (random() % 9000, static_cast<std::uint8_t> (random())); break;
            }
            socket.send_to (asio::buffer (junk), relayEndpoint);
            // Sends in bursts of 20 and then waits for the schedule: n = 200 is due at 100 ms,
            // which makes 2,000 a second.
            if (n % 20 == 0)
                std::this_thread::sleep_until (begin + std::chrono::microseconds (n * 1000000 / garbagePerSecond));
        }
    });

    std::vector<std::shared_ptr<Listener>> churn, stalled;
    std::vector<std::unique_ptr<tcp::socket>> idle;
    // Never run: the idle sockets use only blocking or non-blocking calls made directly from this
    // thread.
    asio::io_context idleIo;
    const auto begin = SteadyClock::now();
    auto nextReport = begin + std::chrono::seconds (30);
    int churnAddress = 0;

    for (int tick = 0; SteadyClock::now() - begin < std::chrono::seconds (seconds); ++tick)
    {
        // Churn: ~50 joins a second, spread over 200 addresses (the join rate limit is per address).
        for (int i = 0; i < churnPerSecond / 10; ++i)
        {
            // A tick lasts about 100 ms, so five joins per tick make 50 a second. The room is
            // picked before the counter advances on the address line below.
            auto listener = std::make_shared<Listener> (io, Listener::Kind::churn, rooms[churnAddress % 2], totals);
            listener->expectAnyFirst();
            const auto from = "127.0.1." + std::to_string (1 + churnAddress++ % 200);
            asio::post (io, [listener, from, port = relay.httpPort] { listener->start (port, from); });
            churn.push_back (listener);
        }
        asio::post (io, [&churn] { std::erase_if (churn, [] (const auto& l) { return l->finished(); }); });

        // Stalled listeners are cut off by the relay and replaced.
        if (tick % 50 == 0)
            asio::post (io, [&, port = relay.httpPort]
            {
                std::erase_if (stalled, [] (const auto& l) { return l->cutOff(); });
                while (stalled.size() < stalledListeners)
                {
                    stalled.push_back (std::make_shared<Listener> (io, Listener::Kind::stalled, rooms[stalled.size() % 2], totals));
                    // Called directly because this handler already runs on the client thread.
                    stalled.back()->start (port, "127.0.0.5");
                }
            });

        // Idle connections at the per-address cap, and a few beyond it; the
        // relay times idle ones out after 30 s, so they are topped up.
        if (tick % 100 == 0)
        {
            std::erase_if (idle, [] (const auto& s)
            {
                char byte;
                beast::error_code error;
                // A blocking read would hang on a connection that is still open. Here would_block
                // means open and silent; end of stream, an error or received data removes the
                // socket, and destroying it closes it.
                s->non_blocking (true);
                s->read_some (asio::buffer (&byte, 1), error);
                return error != asio::error::would_block;
            });
            while (idle.size() < idleConnections + 8)
            {
                auto socket = std::make_unique<tcp::socket> (idleIo);
                socket->open (tcp::v4());
                socket->bind ({ asio::ip::make_address ("127.0.0.3"), 0 });
                beast::error_code error;
                // The kernel can complete a connection before the relay decides about it, so those
                // it closes afterwards are removed by the next pass. A failed connect ends the
                // topping up until then.
                socket->connect ({ asio::ip::make_address ("127.0.0.1"), relay.httpPort }, error);
                if (error)
                    break;
                idle.push_back (std::move (socket));
            }
        }

        if (SteadyClock::now() >= nextReport)
        {
            nextReport += std::chrono::seconds (30);
            const auto elapsed = std::chrono::duration<double> (SteadyClock::now() - begin).count();
            // The CPU figure is the average since the loop began, not that of the last 30 seconds.
            std::printf ("%5.0f s: RSS %zu kB, CPU %.1f%% of a core, %zu descriptors, steady packets %llu, churn joins %llu (refused %llu), stalled cut off %llu\n",
                         elapsed, relay.residentKilobytes(), 100.0 * (relay.cpuSeconds() - startCpu) / elapsed, relay.descriptors(),
                         static_cast<unsigned long long> (totals.steadyPackets.load()), static_cast<unsigned long long> (totals.churnJoined.load()),
                         static_cast<unsigned long long> (totals.churnRefused.load()), static_cast<unsigned long long> (totals.stalledDropped.load()));
            std::fflush (stdout);
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }

    running = false;
    // After this join the number of packets sent is final, which the completeness check depends
    // on.
    streamer.join();
    flood.join();
    // Time, CPU and memory are taken before the waits below, so those idle seconds do not lower
    // the average.
    const auto elapsed = std::chrono::duration<double> (SteadyClock::now() - begin).count();
    const auto cpu = relay.cpuSeconds() - startCpu;
    const auto endRss = relay.residentKilobytes();

    // Let the last packets arrive, then close every client.
    std::this_thread::sleep_for (std::chrono::seconds (2));
    const auto metrics = orra::test::getOverTcp (relay.adminPort, "/metrics");
    std::vector<std::int64_t> received;
    for (const auto& l : steady)
        received.push_back (l->nextExpected());
    asio::post (io, [&] { for (auto* group : { &steady, &churn, &stalled }) for (auto& l : *group) l->close(); });
    idle.clear();
    guard.reset();
    io.stop();
    clientThread.join();
    steady.clear(); churn.clear(); stalled.clear();
    // Gives the relay time to notice the closed connections and release their descriptors before
    // they are counted.
    std::this_thread::sleep_for (std::chrono::seconds (2));
    const auto endDescriptors = relay.descriptors();

    const auto sent = static_cast<std::int64_t> (sentPerRoom.load());
    // If 1,000 packets were sent, the last is number 999 and a complete listener expects 1,000. A
    // gap earlier on does not show here but in the mismatches, so the verdict needs both.
    const auto complete = std::count (received.begin(), received.end(), sent);
    std::printf ("end after %.0f s: RSS %zu kB at start, %zu kB at end; relay CPU %.1f%% of a core on average\n",
                 elapsed, startRss, endRss, 100.0 * cpu / elapsed);
    std::printf ("steady listeners: %ld of %zu received all %lld packets of their room, %llu packets checked, %llu mismatches\n",
                 static_cast<long> (complete), received.size(), static_cast<long long> (sent),
                 static_cast<unsigned long long> (totals.steadyPackets.load()), static_cast<unsigned long long> (totals.steadyMismatches.load()));
    std::printf ("churn: %llu joined and left, %llu refused; stalled listeners cut off: %llu\n",
                 static_cast<unsigned long long> (totals.churnJoined.load()), static_cast<unsigned long long> (totals.churnRefused.load()),
                 static_cast<unsigned long long> (totals.stalledDropped.load()));
    std::printf ("descriptors: %zu at start, %zu at end\n", startDescriptors, endDescriptors);
    for (const auto* name : { "orra_relay_packets_forwarded_total", "orra_relay_packets_dropped_total{reason=\"not_owner\"}",
                              "orra_relay_packets_dropped_total{reason=\"too_short\"}", "orra_relay_listeners_disconnected_slow_total",
                              "orra_relay_connections_refused_total{reason=\"address_limit\"}", "orra_relay_listeners_accepted_total" })
        std::printf ("  %s\n", metricLine (metrics, name).c_str());

    // Memory and CPU are only printed; they do not affect the verdict.
    const bool ok = complete == static_cast<long> (received.size()) && totals.steadyMismatches == 0 && endDescriptors == startDescriptors;
    std::printf ("%s\n", ok ? "soak: OK" : "soak: FAILED");
    return ok ? 0 : 1;
}
