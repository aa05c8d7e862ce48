// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "ClientLimits.h"
#include "Cluster.h"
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

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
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

// The relay: UDP ingest, the rooms, the admin port and housekeeping on the
// control loop, which run() runs on the calling thread; listeners' HTTP and
// WebSocket connections spread over it and config.threads - 1 more loops,
// each on a thread of its own. Bind ports of 0 to get ephemeral ones (tests).
class RelayServer
{
public:
    RelayServer (RelayConfig config, LogSink log);
    ~RelayServer();

    std::uint16_t udpPort() const { return boundUdpPort; }
    std::uint16_t httpPort() const { return boundHttpPort; }
    std::uint16_t adminPort() const { return boundAdminPort; }

    // The settings as they read now (a config file read again); throws
    // std::runtime_error saying what is wrong with them.
    using SettingsSource = std::function<RelayConfig()>;

    // Runs until stopped. SIGINT/SIGTERM stop it when handleSignals is true:
    // the first gracefully, a second at once; SIGHUP reloads (see reload).
    // Tells systemd when it is ready, reloading and stopping.
    void run (bool handleSignals, SettingsSource settingsForReload = {});

    // Safe from any thread.
    void requestStop();

private:
    void receiveDatagram();
    void onDatagram (const boost::system::error_code& error, std::size_t bytes);
    void ingestDatagram (std::size_t bytes);
    void ingestFromCluster (const SharedBytes& datagram);
    void forward (const protocol::PacketView& packet, const boost::asio::ip::address& from, const SharedBytes& datagram,
                  Clock::time_point now);
    void releaseHeldPackets (const std::string& room, bool ours);
    void joinCluster();
    bool isTrustedProxy (const boost::asio::ip::address& address) const;
    void acceptConnection (boost::asio::ip::tcp::acceptor& from, HttpRole role);
    void startSession (boost::asio::ip::tcp::socket socket, HttpRole role, std::size_t loop);
    void startListenerLoops();
    void stopListenerLoops();
    void pauseAccepting (boost::asio::ip::tcp::acceptor& from, HttpRole role);
    void scheduleHousekeeping();
    void logSummary();
    void beginShutdown();
    void handleSignals();
    void awaitReloadSignal();
    // Reads the TLS certificate and key again, from the files the settings
    // name now: new connections get them, connected listeners keep theirs; a
    // certificate or key that will not load leaves the previous one serving.
    // Other settings take a restart, and the log says so when they changed.
    void reload();

    // Datagrams taken in one turn of the loop, on top of the one that woke it.
    static constexpr int maxDatagramsPerTurn = 64;

    // Connections on the admin port, which only operators reach.
    static constexpr std::size_t maxAdminConnections = 32;
    static constexpr std::chrono::milliseconds acceptPause { 100 };

    const RelayConfig config;
    const LogSink log;
    Metrics metrics;
    RoomRegistry registry { config, metrics, log };
    RateLimiter joinLimiter { config.joinsPerSecond, config.joinBurst };
    // Declared before io: sessions, destroyed with io, give their places back here.
    ConnectionLimiter publicConnections { config.maxConnectionsPerAddress, config.maxConnections };
    ConnectionLimiter adminConnections { maxAdminConnections, maxAdminConnections };
    ServerContext context { config, metrics, registry, io, joinLimiter, publicConnections };

    // The control loop, also the first of the listeners' loops.
    boost::asio::io_context io { 1 };

    // The listeners' other loops; destroyed before the control loop, whose
    // queue may hold their sessions, is drained.
    class Loops final : public ListenerLoops
    {
    public:
        Loops (boost::asio::io_context& control, std::size_t count);
        std::size_t count() const override { return 1 + others.size(); }
        void post (std::size_t loop, std::function<void()> work) override;
        boost::asio::io_context& operator[] (std::size_t loop) { return loop == 0 ? control : *others[loop - 1]; }

        boost::asio::io_context& control;
        std::vector<std::unique_ptr<boost::asio::io_context>> others;
    };
    Loops loops { io, config.threads };
    std::vector<std::thread> loopThreads;
    std::size_t nextListenerLoop = 0;
    std::unique_ptr<Cluster> cluster; // before the loops go: its threads post to the control loop

    // A new room's first packets wait here for its claim in the cluster (one
    // round trip), so that its listeners hear the stream from its start.
    struct HeldPacket
    {
        SharedBytes datagram;
        boost::asio::ip::address sender;
    };
    std::unordered_map<std::string, std::vector<HeldPacket>> awaitingClaim;
    std::size_t packetsAwaitingClaim = 0;
    static constexpr std::size_t maxPacketsAwaitingClaim = 1024;

    // Replaced whole by a reload, on the control loop, which also starts the
    // sessions; a connection's TLS state holds its own reference to the
    // context it began with, so a reload never touches connected listeners.
    std::shared_ptr<boost::asio::ssl::context> tls;
    SettingsSource settingsForReload;
    boost::asio::ip::udp::socket udpSocket { io };
    boost::asio::ip::udp::endpoint sender;
    std::vector<std::uint8_t> datagramBuffer;
    boost::asio::ip::tcp::acceptor acceptor { io };
    boost::asio::ip::tcp::acceptor adminAcceptor { io };
    boost::asio::steady_timer acceptPauseTimer { io };
    boost::asio::steady_timer adminAcceptPauseTimer { io };
    boost::asio::steady_timer housekeepingTimer { io };
    boost::asio::steady_timer shutdownTimer { io };
    std::optional<boost::asio::signal_set> signals;
    std::optional<boost::asio::signal_set> reloadSignal;
    std::vector<boost::asio::ip::address> trustedProxies;
    Clock::time_point nextSummary;
    Clock::time_point nextDescriptorWarning;
    std::uint16_t boundUdpPort = 0;
    std::uint16_t boundHttpPort = 0;
    std::uint16_t boundAdminPort = 0;
};
} // namespace orra::relay
