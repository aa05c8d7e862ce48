// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// What the relay's benchmarks share: a listener that costs as little as
// possible, CPU clocks and a metric read from the admin port.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "helpers/RawHttp.h"
#include "service/RelayServer.h"

#include <pthread.h>
#include <time.h>

#include <OpusFrame.h>
#include <StreamPacket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace orra::bench
{
inline std::int64_t nowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double threadCpuSeconds (pthread_t thread)
{
    clockid_t clock;
    timespec ts {};
    if (pthread_getcpuclockid (thread, &clock) != 0 || clock_gettime (clock, &ts) != 0)
        return 0.0;
    return static_cast<double> (ts.tv_sec) + static_cast<double> (ts.tv_nsec) * 1e-9;
}

inline double processCpuSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double> (ts.tv_sec) + static_cast<double> (ts.tv_nsec) * 1e-9;
}

inline std::uint64_t metric (std::uint16_t adminPort, const std::string& name)
{
    const auto response = orra::test::getOverTcp (adminPort, "/metrics");
    const auto at = response.find ("\n" + name + " ");
    return at == std::string::npos ? 0 : std::stoull (response.substr (at + name.size() + 2));
}

// The relay and the listeners each get a core of their own (when the machine
// has two), so neither measures the other's scheduling.
inline void pinToCore (std::thread& thread, int core)
{
    cpu_set_t set;
    CPU_ZERO (&set);
    CPU_SET (core % static_cast<int> (std::max (1u, std::thread::hardware_concurrency())), &set);
    pthread_setaffinity_np (thread.native_handle(), sizeof (set), &set);
}

// Packets delivered to the listeners of one 48 kHz room, and how late.
struct DeliveryCounters
{
    static constexpr double packetSeconds = 256.0 / 48000.0;

    std::atomic<std::uint64_t> packets { 0 };
    std::atomic<std::uint64_t> bytes { 0 };
    // Delivery lag of every packet: arrival against when it was due to be sent.
    std::atomic<std::int64_t> startNanoseconds { 0 };
    std::atomic<std::int64_t> lagSumMicroseconds { 0 };
    std::atomic<std::int64_t> lagMaxMicroseconds { 0 };

    // A message carries one or more packets, or Opus frame messages, of a
    // 48 kHz stream; each counts once, late by when its first frame was due.
    void count (const std::uint8_t* data, std::size_t size, std::int64_t arrived)
    {
        bytes.fetch_add (size, std::memory_order_relaxed);
        const std::span<const std::uint8_t> message (data, size);
        for (std::size_t at = 0; at < size;)
        {
            const auto rest = message.subspan (at);
            double dueSeconds = 0;
            std::size_t length = protocol::packetLength (rest);
            if (length > 0)
            {
                std::int64_t sequence = 0;
                std::memcpy (&sequence, data + at + protocol::magicFieldSize + 6, sizeof (sequence));
                dueSeconds = static_cast<double> (sequence) * packetSeconds;
            }
            else if ((length = protocol::opusFrameLength (rest)) > 0)
            {
                const auto frame = protocol::parseOpusFrame (rest.first (length));
                dueSeconds = frame ? static_cast<double> (frame->framePosition) / 48000.0 : 0.0;
            }
            else
                break;
            at += length;

            packets.fetch_add (1, std::memory_order_relaxed);
            const auto due = startNanoseconds.load (std::memory_order_relaxed) + static_cast<std::int64_t> (dueSeconds * 1e9);
            const auto lag = (arrived - due) / 1000;
            lagSumMicroseconds.fetch_add (lag, std::memory_order_relaxed);
            for (auto max = lagMaxMicroseconds.load (std::memory_order_relaxed);
                 lag > max && ! lagMaxMicroseconds.compare_exchange_weak (max, lag, std::memory_order_relaxed);)
            {
            }
        }
    }

    double lagMeanMilliseconds() const
    {
        const auto delivered = packets.load();
        return delivered > 0 ? static_cast<double> (lagSumMicroseconds.load()) / 1000.0 / static_cast<double> (delivered) : 0.0;
    }
};

// Sends packets of a 48 kHz stream into room from start, in real time.
inline void streamInRealTime (std::uint16_t udpPort, const std::string& room, int packets, std::chrono::steady_clock::time_point start)
{
    boost::asio::io_context io;
    boost::asio::ip::udp::socket sender (io, boost::asio::ip::udp::v4());
    const boost::asio::ip::udp::endpoint destination (boost::asio::ip::make_address ("127.0.0.1"), udpPort);
    const std::vector<float> samples (protocol::samplesPerPacket, 0.25f);
    const auto interval = std::chrono::duration<double> (DeliveryCounters::packetSeconds);
    for (int sequence = 0; sequence < packets; ++sequence)
    {
        sender.send_to (boost::asio::buffer (protocol::encodePacket (room, sequence, 48000, samples)), destination);
        std::this_thread::sleep_until (start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (interval * (sequence + 1)));
    }
}

// Beast does the handshake and reads the first message; after that the
// server's unmasked frames are parsed straight from large socket reads, and
// each binary message is handed to a callback with its arrival time.
class BenchListener : public std::enable_shared_from_this<BenchListener>
{
public:
    using OnMessage = std::function<void (const std::uint8_t* data, std::size_t bytes, std::int64_t arrivedNanoseconds)>;

    BenchListener (boost::asio::io_context& io, std::atomic<int>& connectedCount, OnMessage onMessageToUse)
        : ws (io), connected (connectedCount), onMessage (std::move (onMessageToUse))
    {
    }

    // target: "/quelto/<room>/ws", with ?tier=... where wanted.
    void start (std::uint16_t port, std::string target)
    {
        ws.next_layer().async_connect ({ boost::asio::ip::make_address ("127.0.0.1"), port },
                                       [self = shared_from_this(), port, target = std::move (target)] (boost::beast::error_code error)
        {
            if (error)
                return;
            self->ws.async_handshake ("127.0.0.1:" + std::to_string (port), target, [self] (boost::beast::error_code handshakeError)
            {
                if (handshakeError)
                    return;
                self->ws.async_read (self->first, [self] (boost::beast::error_code firstError, std::size_t)
                {
                    if (firstError)
                        return;
                    self->connected.fetch_add (1);
                    self->read();
                });
            });
        });
    }

    void close()
    {
        boost::beast::error_code ignored;
        ws.next_layer().close (ignored);
    }

    // A text message to the relay (masked, as a client's must be); call on
    // the listeners' loop, one at a time.
    void sendText (std::shared_ptr<const std::string> text)
    {
        ws.text (true);
        ws.async_write (boost::asio::buffer (*text), [self = shared_from_this(), text] (boost::beast::error_code, std::size_t) {});
    }

    // Told the size of every text message the relay sends.
    std::function<void (std::size_t bytes)> onText;

private:
    void read()
    {
        ws.next_layer().async_read_some (boost::asio::buffer (pending.data() + filled, pending.size() - filled),
                                         [self = shared_from_this()] (boost::beast::error_code error, std::size_t bytes)
        {
            if (error)
                return;
            self->filled += bytes;
            self->consumeFrames();
            self->read();
        });
    }

    void consumeFrames()
    {
        const auto arrived = nowNanoseconds();
        std::size_t at = 0;

        for (;;)
        {
            if (filled - at < 2)
                break;
            const auto opcode = pending[at] & 0x0f;
            std::size_t length = pending[at + 1] & 0x7f;
            std::size_t header = 2;
            if (length == 126)
            {
                if (filled - at < 4)
                    break;
                length = (std::size_t { pending[at + 2] } << 8) | pending[at + 3];
                header = 4;
            }
            else if (length == 127)
            {
                if (filled - at < 10)
                    break;
                length = 0;
                for (int i = 0; i < 8; ++i)
                    length = (length << 8) | pending[at + 2 + static_cast<std::size_t> (i)];
                header = 10;
            }
            if (filled - at < header + length)
                break;

            if (opcode == 0x2)
                onMessage (pending.data() + at + header, length, arrived);
            else if (opcode == 0x1 && onText)
                onText (length);
            at += header + length;
        }

        std::memmove (pending.data(), pending.data() + at, filled - at);
        filled -= at;
    }

    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
    std::atomic<int>& connected;
    const OnMessage onMessage;
    boost::beast::flat_buffer first;
    std::vector<std::uint8_t> pending = std::vector<std::uint8_t> (256 * 1024);
    std::size_t filled = 0;
};

// A relay on loopback on a thread of its own, its listeners on another.
class BenchRig
{
public:
    // Every listener comes from 127.0.0.1 at once: the per-address limits are lifted.
    static relay::RelayConfig loopbackConfig (std::size_t loops)
    {
        relay::RelayConfig config;
        config.threads = loops;
        config.udpAddress = config.httpAddress = "127.0.0.1";
        config.udpPort = config.httpPort = config.adminPort = 0;
        config.maxListenersPerAddress = config.maxConnectionsPerAddress = 5000;
        config.maxListenersPerRoom = config.maxRooms = config.maxRoomsPerSender = 5000;
        config.joinBurst = 5000;
        config.maxShareOfOneNetwork = 1.0; // every listener is on loopback
        config.packetRateAllowance = 1.0e6; // the benches may send faster than real time
        return config;
    }

    explicit BenchRig (const relay::RelayConfig& config)
        : relay (config, [] (const std::string&) {}), relayThread ([this] { relay.run (false); })
    {
    }

    ~BenchRig() { stop(); }

    // Before runListeners.
    BenchListener& listen (const std::string& target, BenchListener::OnMessage onMessage)
    {
        listeners.push_back (std::make_shared<BenchListener> (clientIo, connected, std::move (onMessage)));
        listeners.back()->start (relay.httpPort(), target);
        return *listeners.back();
    }

    // The listeners' event loop, for work of their own.
    boost::asio::io_context& listenersLoop() { return clientIo; }

    // Runs the listeners' loop and waits until every listener has joined.
    void runListeners()
    {
        clientThread = std::thread ([this] { clientIo.run(); });
        while (connected.load() < static_cast<int> (listeners.size()))
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    void stop()
    {
        if (! relayThread.joinable())
            return;
        for (auto& listener : listeners)
            boost::asio::post (clientIo, [listener] { listener->close(); });
        // Writes still under way end with their sockets; nothing waits for them.
        boost::asio::post (clientIo, [this] { clientIo.stop(); });
        busy.reset();
        if (clientThread.joinable())
            clientThread.join();
        relay.requestStop();
        relayThread.join();
    }

    relay::RelayServer relay;
    std::thread relayThread;
    std::thread clientThread;

private:
    boost::asio::io_context clientIo;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy = boost::asio::make_work_guard (clientIo);
    std::atomic<int> connected { 0 };
    std::vector<std::shared_ptr<BenchListener>> listeners;
};
} // namespace orra::bench
