// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "cluster/Cluster.h"
#include "core/ClientLimits.h"
#include "core/Log.h"
#include "ingest/Ingest.h"
#include "listeners/ServerContext.h"
#include "rooms/RoomDirectory.h"
#include "service/LoopPool.h"
#include "core/Metrics.h"
#include "core/RelayConfig.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/signalfd.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace orra::relay
{
// The relay: UDP ingest, the rooms, the admin port and housekeeping on the
// control loop, which run() runs on the calling thread; listeners' HTTP and
// WebSocket connections spread over it and config.threads - 1 more loops,
// each on a thread of its own. Bind ports of 0 to get ephemeral ones (tests).
// The constructor throws StartupError.
class RelayServer
{
public:
    RelayServer (RelayConfig config, LogSink log);
    ~RelayServer();

    std::uint16_t udpPort() const { return ingest.port(); }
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
    void joinCluster();
    bool isTrustedProxy (const boost::asio::ip::address& address) const;
    void acceptConnection (boost::asio::ip::tcp::acceptor& from, HttpRole role);
    void startSession (boost::asio::ip::tcp::socket socket, HttpRole role, std::size_t loop);
    template <typename Start>
    void readProxyHeader (boost::beast::tcp_stream stream, std::string proxy, ConnectionLimiter::Slot slot, Start start);
    void pauseAccepting (boost::asio::ip::tcp::acceptor& from, HttpRole role);
    void scheduleHousekeeping();
    void logSummary();
    void beginShutdown();
    void handleSignals();
    void awaitSignal();
    void answerSignal (int number);
    // Reads the TLS certificate and key again, from the files the settings
    // name now: new connections get them, connected listeners keep theirs; a
    // certificate or key that will not load leaves the previous one serving.
    // Other settings take a restart, and the log says so when they changed.
    void reload();
    void reloadSecrets (const RelayConfig& fresh);

    // Connections on the admin port, which only operators reach.
    static constexpr std::size_t maxAdminConnections = 32;
    static constexpr std::chrono::milliseconds acceptPause { 100 };

    const RelayConfig config;
    const LogSink log;
    Metrics metrics;
    RateLimiter joinLimiter { config.joinsPerSecond, config.joinBurst };
    // Declared before the loops: sessions, destroyed with their loops, give their places back here.
    ConnectionLimiter publicConnections { config.maxConnectionsPerAddress, config.maxConnections,
                                          shareOfOneNetwork (config.maxConnections, config.maxShareOfOneNetwork) };
    ConnectionLimiter adminConnections { maxAdminConnections, maxAdminConnections };

    LoopPool loops { config.threads };
    boost::asio::io_context& io = loops.control();
    RoomDirectory rooms { config, metrics, loops, log };
    ServerContext context { config, metrics, rooms, io, joinLimiter, publicConnections };
    Ingest ingest { config, metrics, rooms, io };
    std::vector<std::string> allowedSendersInUse = config.allowedSenders; // read again on SIGHUP
    std::unique_ptr<Cluster> cluster; // its threads post to the control loop

    // Replaced whole by a reload, on the control loop, which also starts the
    // sessions; a connection's TLS state holds its own reference to the
    // context it began with, so a reload never touches connected listeners.
    std::shared_ptr<boost::asio::ssl::context> tls;
    SettingsSource settingsForReload;
    boost::asio::ip::tcp::acceptor acceptor { io };
    boost::asio::ip::tcp::acceptor adminAcceptor { io };
    boost::asio::steady_timer acceptPauseTimer { io };
    boost::asio::steady_timer adminAcceptPauseTimer { io };
    boost::asio::steady_timer housekeepingTimer { io };
    boost::asio::steady_timer shutdownTimer { io };
    std::optional<boost::asio::posix::stream_descriptor> signalReader;
    signalfd_siginfo signalRead {};
    int stopSignals = 0; // SIGINT or SIGTERM so far
    std::string clusterSecret; // as read at the start, to tell a reload whether the file changed
    std::vector<boost::asio::ip::address> trustedProxies;
    Clock::time_point nextSummary;
    Clock::time_point nextDescriptorWarning;
    std::uint16_t boundHttpPort = 0;
    std::uint16_t boundAdminPort = 0;
};
} // namespace orra::relay
