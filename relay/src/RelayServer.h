#pragma once

#include "Log.h"
#include "Metrics.h"
#include "RelayConfig.h"
#include "RoomRegistry.h"
#include "ServerContext.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace orra::relay
{
// Thrown by the constructor with a message a person can act on
// ("UDP port 54321 on 0.0.0.0 is in use", "cannot load TLS certificate ...").
struct StartupError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// The whole relay on one I/O thread: UDP ingest, HTTP and WebSocket listeners,
// housekeeping timers. Bind ports of 0 to get ephemeral ones (tests).
class RelayServer
{
public:
    RelayServer (RelayConfig config, LogSink log);
    ~RelayServer();

    std::uint16_t udpPort() const { return boundUdpPort; }
    std::uint16_t httpPort() const { return boundHttpPort; }

    // Runs until stopped. SIGINT/SIGTERM stop it when handleSignals is true:
    // the first gracefully, a second at once.
    void run (bool handleSignals);

    // Safe from any thread.
    void requestStop();

private:
    void receiveDatagram();
    void onDatagram (const boost::system::error_code& error, std::size_t bytes);
    void ingestDatagram (std::size_t bytes);
    void acceptConnection();
    void scheduleHousekeeping();
    void logSummary();
    void beginShutdown();

    // Datagrams taken in one turn of the loop, on top of the one that woke it.
    static constexpr int maxDatagramsPerTurn = 64;

    const RelayConfig config;
    const LogSink log;
    Metrics metrics;
    RoomRegistry registry { config, metrics };
    ServerContext context { config, metrics, registry };

    boost::asio::io_context io { 1 };
    std::optional<boost::asio::ssl::context> tls;
    boost::asio::ip::udp::socket udpSocket { io };
    boost::asio::ip::udp::endpoint sender;
    std::vector<std::uint8_t> datagramBuffer;
    boost::asio::ip::tcp::acceptor acceptor { io };
    boost::asio::steady_timer housekeepingTimer { io };
    boost::asio::steady_timer shutdownTimer { io };
    std::optional<boost::asio::signal_set> signals;
    Clock::time_point nextSummary;
    std::uint16_t boundUdpPort = 0;
    std::uint16_t boundHttpPort = 0;
    bool stopping = false;
};
} // namespace orra::relay
