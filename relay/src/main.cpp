/*
 * Turns command-line flags and environment variables into one RelayConfig, then builds and runs
 * the relay with it. The config's own defaults go in first, the parser overwrites those that were
 * set, and the durations, held meanwhile as plain integers, are written back after parsing. The
 * descriptor limit is raised before the server exists, so that it is in force when the server
 * starts. A StartupError ends the process with code 1, and a normal return from the server with 0.
 */
#include "RelayServer.h"

#include <CLI/CLI.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <iostream>
#include <thread>

namespace
{
// Every listener holds a descriptor; the usual soft limit of 1024 is far
// below what the relay serves. Returns the limit in force.
rlim_t raiseDescriptorLimit()
{
    rlimit limit {};
    // 0 stands for "unknown" here; main skips its comparison with --max-connections then.
    if (getrlimit (RLIMIT_NOFILE, &limit) != 0)
        return 0;

    // A process may raise its soft limit up to the hard one without privileges. With 1024 soft and
    // 4096 hard, 4096 is asked for and returned; when the two are equal there is nothing to gain.
    if (limit.rlim_cur < limit.rlim_max)
    {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A refusal is not an error: the old soft limit still holds and is returned below.
        if (setrlimit (RLIMIT_NOFILE, &raised) == 0)
            return raised.rlim_cur;
    }
    return limit.rlim_cur;
}
} // namespace

int main (int argc, char** argv)
{
    orra::relay::RelayConfig config;
    // hardware_concurrency() may return 0 when the core count is unknown, hence the floor of one
    // loop. It is set before the options are declared, so that --help shows the real default.
    config.threads = std::max (1u, std::thread::hardware_concurrency());
    // These three flags are parsed as whole numbers, in the unit their names give. Each starts
    // from the config's default, so a flag left out writes the same value back after parsing.
    long ownerTimeoutMs = config.ownerTimeout.count();
    long streamIdleMs = config.streamIdleAfter.count();
    // The cast drops any fraction of a second: a default of 1500 ms would become 1 s.
    long summarySeconds = std::chrono::duration_cast<std::chrono::seconds> (config.summaryInterval).count();

    CLI::App app { "orra-quelto-relay: receives Orra Quelto stream packets by UDP and fans them out to\n"
                   "listeners in their browsers (page /quelto/<room>, WebSocket /quelto/<room>/ws).\n"
                   "Every flag can also be set by the environment variable shown." };

    // Each option keeps a reference to its variable, which must therefore outlive the parse.
    // capture_default_str() reads the variable at this moment, so a default changed later would
    // not show in --help. A flag on the command line wins over its environment variable.
    app.add_option ("--udp-address", config.udpAddress, "Address to receive stream packets on")->envname ("ORRA_RELAY_UDP_ADDRESS")->capture_default_str();
    app.add_option ("--udp-port", config.udpPort, "UDP port for stream packets (0: any free port)")->envname ("ORRA_RELAY_UDP_PORT")->capture_default_str();
    app.add_option ("--http-address", config.httpAddress, "Address for listeners' HTTP and WebSocket connections")->envname ("ORRA_RELAY_HTTP_ADDRESS")->capture_default_str();
    app.add_option ("--http-port", config.httpPort, "TCP port for listeners (0: any free port)")->envname ("ORRA_RELAY_HTTP_PORT")->capture_default_str();
    app.add_option ("--admin-address", config.adminAddress, "Address of the admin port (/metrics names every room: keep it private)")->envname ("ORRA_RELAY_ADMIN_ADDRESS")->capture_default_str();
    app.add_option ("--admin-port", config.adminPort, "TCP port for /metrics and /healthz (0: any free port)")->envname ("ORRA_RELAY_ADMIN_PORT")->capture_default_str();
    // ExistingFile looks only at the path; whether the file holds a usable certificate is not
    // known until later.
    app.add_option ("--tls-cert", config.tlsCertificateFile, "PEM certificate chain; with --tls-key serves HTTPS and WSS")->envname ("ORRA_RELAY_TLS_CERT")->check (CLI::ExistingFile);
    app.add_option ("--tls-key", config.tlsPrivateKeyFile, "PEM private key for --tls-cert")->envname ("ORRA_RELAY_TLS_KEY")->check (CLI::ExistingFile);
    app.add_option ("--web-dir", config.webDirectory, "Serve the listener page's files from this directory (development); default: the copies built in")->envname ("ORRA_RELAY_WEB_DIR")->check (CLI::ExistingDirectory);
    app.add_option ("--threads", config.threads, "Event loops for listeners' connections (default: one per core); the first also takes the stream packets")->envname ("ORRA_RELAY_THREADS")->capture_default_str()->check (CLI::Range (1, 256));
    // The delimiter splits one value into several, so "a,b" gives two servers, just as repeating
    // the flag does.
    app.add_option ("--cluster", config.clusterServers, "Join a NATS cluster: nats://host:port[,...] (default: run alone)")->envname ("ORRA_RELAY_CLUSTER")->delimiter (',');
    app.add_option ("--node-name", config.nodeName, "This node's name in the cluster (default: host name and UDP port)")->envname ("ORRA_RELAY_NODE_NAME");
    app.add_option ("--cluster-replicas", config.clusterReplicas, "Copies of the room ownership bucket across NATS servers (1-5; 3 survives one server's loss)")->envname ("ORRA_RELAY_CLUSTER_REPLICAS")->capture_default_str()->check (CLI::Range (1, 5));
    app.add_option ("--trusted-proxy", config.trustedProxies, "Address of a load balancer in front of the public port, whose X-Forwarded-For names the client (repeat or comma-separate)")->envname ("ORRA_RELAY_TRUSTED_PROXIES")->delimiter (',');
    app.add_option ("--max-rooms", config.maxRooms, "Rooms with a stream or a listener, at most")->envname ("ORRA_RELAY_MAX_ROOMS")->capture_default_str()->check (CLI::PositiveNumber);
    app.add_option ("--max-rooms-per-sender", config.maxRoomsPerSender, "Rooms one sender IP address may stream to at once")->envname ("ORRA_RELAY_MAX_ROOMS_PER_SENDER")->capture_default_str()->check (CLI::PositiveNumber);
    app.add_option ("--max-listeners-per-room", config.maxListenersPerRoom, "Listeners in one room, at most")->envname ("ORRA_RELAY_MAX_LISTENERS_PER_ROOM")->capture_default_str()->check (CLI::PositiveNumber);
    app.add_option ("--max-listeners-per-address", config.maxListenersPerAddress, "Listener connections from one IP address, at most")->envname ("ORRA_RELAY_MAX_LISTENERS_PER_ADDRESS")->capture_default_str()->check (CLI::PositiveNumber);
    app.add_option ("--max-connections-per-address", config.maxConnectionsPerAddress, "Open HTTP and WebSocket connections from one IP address (an IPv6 /64), at most")->envname ("ORRA_RELAY_MAX_CONNECTIONS_PER_ADDRESS")->capture_default_str()->check (CLI::PositiveNumber);
    app.add_option ("--max-connections", config.maxConnections, "Open HTTP and WebSocket connections in all, at most")->envname ("ORRA_RELAY_MAX_CONNECTIONS")->capture_default_str()->check (CLI::PositiveNumber);
    app.add_option ("--join-rate", config.joinsPerSecond, "Page loads and WebSocket joins per second from one address (then 429)")->envname ("ORRA_RELAY_JOIN_RATE")->capture_default_str()->check (CLI::PositiveNumber);
    app.add_option ("--join-burst", config.joinBurst, "Page loads and joins one address may make at once")->envname ("ORRA_RELAY_JOIN_BURST")->capture_default_str()->check (CLI::Range (1.0, 1.0e6));
    // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
    // header. Both bounds are allowed values.
    app.add_option ("--max-datagram-bytes", config.maxDatagramBytes, "Larger datagrams are dropped unread")->envname ("ORRA_RELAY_MAX_DATAGRAM_BYTES")->capture_default_str()->check (CLI::Range (2096, 65507));
    app.add_option ("--max-websocket-message-bytes", config.maxWebSocketMessageBytes, "Largest message a listener may send")->envname ("ORRA_RELAY_MAX_WS_MESSAGE_BYTES")->capture_default_str()->check (CLI::PositiveNumber);
    app.add_option ("--listener-queue", config.listenerQueuePackets, "Packets waiting per listener; when full its oldest is dropped")->envname ("ORRA_RELAY_LISTENER_QUEUE")->capture_default_str()->check (CLI::PositiveNumber);
    app.add_option ("--listener-max-drops", config.listenerMaxDrops, "Disconnect a listener after this many drops in a row")->envname ("ORRA_RELAY_LISTENER_MAX_DROPS")->capture_default_str()->check (CLI::PositiveNumber);
    // This and the next two options fill the local integers, not the config, so their values count
    // only once they are converted below.
    app.add_option ("--owner-timeout-ms", ownerTimeoutMs, "A room's sender must be silent this long before another address may feed it; a room without listeners is forgotten then")->envname ("ORRA_RELAY_OWNER_TIMEOUT_MS")->capture_default_str()->check (CLI::PositiveNumber);
    app.add_option ("--stream-idle-ms", streamIdleMs, "Listeners are told the stream stopped after this much silence")->envname ("ORRA_RELAY_STREAM_IDLE_MS")->capture_default_str()->check (CLI::PositiveNumber);
    app.add_option ("--summary-seconds", summarySeconds, "Interval of the one-line summary in the log")->envname ("ORRA_RELAY_SUMMARY_SECONDS")->capture_default_str()->check (CLI::PositiveNumber);

    // The macro returns from main by itself: with 0 after --help, with an error code after a bad
    // flag. Nothing below runs in either case.
    CLI11_PARSE (app, argc, argv);

    // Must come after the parse and before the server is built, or the three flags would have no
    // effect.
    config.ownerTimeout = std::chrono::milliseconds (ownerTimeoutMs);
    config.streamIdleAfter = std::chrono::milliseconds (streamIdleMs);
    config.summaryInterval = std::chrono::seconds (summarySeconds);

    const auto log = orra::relay::standardErrorLog();
    const auto descriptors = raiseDescriptorLimit();

    try
    {
        // Built inside the try block, so that a StartupError from the constructor is reported in
        // the same way as one from run().
        orra::relay::RelayServer server (config, log);
        // Only a warning: the relay starts anyway. The margin of 64 is added to the connections,
        // so with --max-connections 1000 a limit of 1063 is reported and 1064 is not.
        if (descriptors > 0 && descriptors < config.maxConnections + 64)
            log ("descriptor limit " + std::to_string (descriptors) + " is below --max-connections "
                 + std::to_string (config.maxConnections) + ": new connections will wait when it runs out");
        server.run (true);
    }
    catch (const orra::relay::StartupError& e)
    {
        // Other exception types are not caught here and would end the process through
        // std::terminate.
        std::cerr << "orra-quelto-relay: " << e.what() << '\n';
        return 1;
    }

    return 0;
}
