// SPDX-License-Identifier: AGPL-3.0-or-later
#include "service/RelayServer.h"

#include "core/Endpoints.h"
#include "core/SecretFile.h"
#include "listeners/Sessions.h"
#include "listeners/ProxyProtocol.h"
#include "service/Service.h"

#include <StreamPacket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace orra::relay
{
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace
{
// Each step runs only if the one before it succeeded, so error still holds the first failure when
// the exception text is built. StartupError names the purpose, address and port.
std::uint16_t listenOn (tcp::acceptor& acceptor, const tcp::endpoint& endpoint, const char* what)
{
    boost::system::error_code error;
    acceptor.open (endpoint.protocol(), error);
    if (! error)
        acceptor.set_option (asio::socket_base::reuse_address (true), error);
    // The reuse option has to be set before the bind. Without it a restart can fail with the
    // address in use while connections of the previous run linger in TIME_WAIT.
    if (! error)
        acceptor.bind (endpoint, error);
    if (! error)
        acceptor.listen (asio::socket_base::max_listen_connections, error);
    if (error)
        throw StartupError (std::string ("cannot listen for ") + what + " on " + describe (endpoint.address(), endpoint.port())
                            + ": " + error.message());
    // Asked of the socket rather than taken from endpoint: with port 0 configured the system picks
    // a free port, and callers log and keep the real one.
    return acceptor.local_endpoint().port();
}

// Builds a whole new context or throws StartupError; it never touches a context in use. reload()
// relies on this to keep serving with the previous certificate when the new files do not load.
std::shared_ptr<asio::ssl::context> loadTlsContext (const RelayConfig& config)
{
    auto tls = std::make_shared<asio::ssl::context> (asio::ssl::context::tls_server);
    tls->set_options (asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3
                      | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_compression);
    // TLS 1.2 only with forward secrecy and AEAD (TLS 1.3's suites all are);
    // no renegotiation.
    SSL_CTX_set_options (tls->native_handle(), SSL_OP_NO_RENEGOTIATION);
    // This list governs TLS 1.2 and older only; OpenSSL configures the TLS 1.3 suites separately,
    // so they stay at the library's defaults.
    if (SSL_CTX_set_cipher_list (tls->native_handle(),
                                 "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                 "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305")
        != 1)
        throw StartupError ("cannot set the TLS ciphers");
    const auto files = "TLS certificate '" + config.tlsCertificateFile + "' or key '" + config.tlsPrivateKeyFile + "'";
    try
    {
        // The chain file holds the server's own certificate first and then the intermediates. Asio
        // reports a failure as system_error, turned into StartupError below so that callers have
        // one type to catch.
        tls->use_certificate_chain_file (config.tlsCertificateFile);
        tls->use_private_key_file (config.tlsPrivateKeyFile, asio::ssl::context::pem);
    }
    catch (const boost::system::system_error& e)
    {
        throw StartupError ("cannot load " + files + ": " + e.code().message());
    }
    // Two files that each load can still belong to different pairs, for example when only one of
    // them was renewed. Checking here reports that at load time instead of leaving it to
    // handshakes.
    if (SSL_CTX_check_private_key (tls->native_handle()) != 1)
        throw StartupError ("cannot load " + files + ": the key does not match the certificate");
    return tls;
}

// There are two limits to run into: no_descriptors is the process's own (EMFILE), the other is the
// whole system's (ENFILE). Both call for the same pause, so both count.
bool isOutOfDescriptors (const boost::system::error_code& error)
{
    return error == asio::error::no_descriptors || error == boost::system::errc::too_many_files_open_in_system;
}
} // namespace

// TLS files, admin token and proxy addresses are checked before a TCP port is opened here. The
// ports listen from this point, but nothing is accepted until run(); connections that arrive
// earlier wait in the backlog.
RelayServer::RelayServer (RelayConfig configToUse, LogSink logToUse)
    : config (std::move (configToUse)), log (std::move (logToUse))
{
    // If TLS is not in use although one of its files is named, starting would mean serving plain
    // HTTP against the operator's intent, so the constructor throws.
    if (config.usesTls())
        tls = loadTlsContext (config);
    else if (! config.tlsCertificateFile.empty() || ! config.tlsPrivateKeyFile.empty())
        throw StartupError ("TLS needs both --tls-cert and --tls-key");

    if (! config.adminTokenFile.empty())
        context.adminToken = readSecretFile (config.adminTokenFile, "--admin-token-file");

    for (const auto& proxy : config.trustedProxies)
        trustedProxies.push_back (parseAddress (proxy, "trusted proxy"));
    if (config.proxyProtocol && trustedProxies.empty())
        throw StartupError ("--proxy-protocol needs --trusted-proxy: the PROXY header is taken only from the load balancers named there");

    const tcp::endpoint httpEndpoint { parseAddress (config.httpAddress, "HTTP"), config.httpPort };
    boundHttpPort = listenOn (acceptor, httpEndpoint, "HTTP");
    const tcp::endpoint adminEndpoint { parseAddress (config.adminAddress, "admin"), config.adminPort };
    boundAdminPort = listenOn (adminAcceptor, adminEndpoint, "the admin port");

    if (! config.clusterServers.empty())
        joinCluster();

    log ("orra-quelto-relay listening: stream packets on udp " + describe (parseAddress (config.udpAddress, "UDP"), udpPort())
         + ", listeners on " + (tls ? "https " : "http ") + describe (httpEndpoint.address(), boundHttpPort)
         + " (page /quelto/<room>, WebSocket /quelto/<room>/ws, /healthz), admin on http "
         + describe (adminEndpoint.address(), boundAdminPort) + " (/metrics, /healthz)");
}

bool RelayServer::isTrustedProxy (const asio::ip::address& address) const
{
    const auto plain = address.is_v6() && address.to_v6().is_v4_mapped()
                           ? asio::ip::address (asio::ip::make_address_v4 (asio::ip::v4_mapped, address.to_v6()))
                           : address;
    return std::find (trustedProxies.begin(), trustedProxies.end(), plain) != trustedProxies.end();
}

// Wires the cluster to rooms and ingest in both directions. It runs from the constructor, before
// run() starts the other loops, so none of the callbacks set here is installed while those loops
// are working.
void RelayServer::joinCluster()
{
    if (! config.clusterSecretFile.empty())
        clusterSecret = readSecretFile (config.clusterSecretFile, "--cluster-secret-file");
    // Designated initialisers must follow the order in which ClusterConfig declares its fields;
    // reordering them there means reordering them here.
    ClusterConfig clusterConfig { .servers = config.clusterServers,
                                  .nodeName = config.nodeName,
                                  .replicas = config.clusterReplicas,
                                  .ownerTimeout = config.ownerTimeout,
                                  .ownerGrace = config.ownerGrace,
                                  .ownerLease = config.ownerLease,
                                  .maxRooms = config.maxRooms,
                                  .maxShareOfOneNetwork = config.maxShareOfOneNetwork,
                                  .caFile = config.clusterCaFile,
                                  .credentialsFile = config.clusterCredentialsFile,
                                  .secret = clusterSecret };
    if (clusterConfig.nodeName.empty())
    {
        // gethostname need not terminate a name it cuts short. The buffer starts zeroed and one
        // byte less is offered, so the last byte stays zero. With host relay1 and UDP port 54321
        // the node is named relay1:54321, which keeps two relays on one host apart.
        char host[256] = {};
        gethostname (host, sizeof (host) - 1);
        clusterConfig.nodeName = std::string (host) + ":" + std::to_string (udpPort());
    }

    log ("cluster: joining as " + clusterConfig.nodeName + " through " + std::to_string (config.clusterServers.size())
         + " NATS server(s)");
    cluster = std::make_unique<Cluster> (std::move (clusterConfig), io, log,
                                         [this] (SharedBytes datagram, std::uint16_t node, bool admittedByList)
                                         { ingest.fromCluster (datagram, node, admittedByList); });
    // This callback dereferences cluster unchecked, so it may be installed only once the object
    // above exists.
    rooms.onListenersChanged ([this] (const std::string& room, bool listened) { cluster->listen (room, listened); });
    cluster->keepWhile ([this] (const std::string& room) { return rooms.keepsForLocalSource (room); });
    ingest.joinCluster (*cluster);
    // A plain pointer for the sessions' context; this server keeps the ownership through its
    // unique_ptr.
    context.cluster = cluster.get();
}

// run() already stops the other loops before it returns normally, so stopOthers() has to bear a
// second call, and also a call when run() was never reached.
RelayServer::~RelayServer()
{
    // While everything the control loop's work may touch still exists.
    loops.stopOthers();
}

// Blocks the calling thread, which becomes the control loop, until something stops io. Readiness
// is announced only after ingest, both accepts and housekeeping have been set going.
void RelayServer::run (bool withSignals, SettingsSource settings)
{
    // An empty source is allowed: reload() then works from the running configuration, which still
    // rereads the certificate and secret files.
    settingsForReload = std::move (settings);
    if (withSignals)
        handleSignals();

    nextSummary = Clock::now() + config.summaryInterval;
    loops.startOthers();
    ingest.start();
    acceptConnection (acceptor, HttpRole::listeners);
    acceptConnection (adminAcceptor, HttpRole::admin);
    scheduleHousekeeping();
    notifyService ("READY=1");
    io.run();
    loops.stopOthers();
    log ("stopped");
}

// Signals arrive as data read from a descriptor, so they are answered by an ordinary handler on
// the control loop, free to log, allocate and close sockets. Linux delivers only blocked signals
// this way and new threads inherit the mask of their creator, hence the call before the other
// loops start.
void RelayServer::handleSignals()
{
    const int descriptor = openServiceSignals();
    if (descriptor < 0)
        throw std::system_error (errno, std::generic_category(), "cannot read the stop and reload signals");
    signalReader.emplace (io, descriptor);
    awaitSignal();
}

// Keeps one read pending and starts the next from its handler; an error ends the chain. The buffer
// is the member signalRead because it has to outlive this call.
void RelayServer::awaitSignal()
{
    signalReader->async_read_some (asio::buffer (&signalRead, sizeof (signalRead)),
                                   [this] (const boost::system::error_code& error, std::size_t bytes)
                                   {
                                       if (error)
                                           return;
                                       // A signal is described by one whole record, so a shorter
                                       // read carries no usable number and is skipped.
                                       if (bytes == sizeof (signalRead))
                                           answerSignal (static_cast<int> (signalRead.ssi_signo));
                                       awaitSignal();
                                   });
}

// SIGHUP reloads and does not count as a stop; whatever else arrives does. The first stop signal
// finds stopSignals at 0 and begins the orderly shutdown, the second finds 1 and ends the loop
// without waiting for sessions.
void RelayServer::answerSignal (int number)
{
    if (number == SIGHUP)
    {
        reload();
        return;
    }
    if (stopSignals++ > 0)
    {
        io.stop();
        return;
    }
    log ("shutting down (a second signal stops at once)");
    beginShutdown();
}

// Posted rather than run in place, so another thread may call it: the shutdown itself then happens
// on the control loop. A request made before run() waits in io and is carried out once the loop
// runs.
void RelayServer::requestStop()
{
    asio::post (io, [this] { beginShutdown(); });
}

// Runs on the control loop. Once the settings have been read, the parts stand alone: a certificate
// that fails to load is logged and kept as it was, and the secrets and allowed senders are still
// refreshed.
void RelayServer::reload()
{
    if (context.stopping)
        return;

    // systemd regards the service as reloading until it hears READY=1, so each return after this
    // point has to send it.
    notifyService ("RELOADING=1");
    RelayConfig fresh = config;
    try
    {
        if (settingsForReload)
            fresh = settingsForReload();
    }
    catch (const std::exception& e)
    {
        log (std::string ("reload: the settings do not read, nothing changed: ") + e.what());
        notifyService ("READY=1");
        return;
    }

    // Three cases: no TLS before or after, nothing to load; TLS on one side only, refused because
    // the listening port would change protocol; TLS on both sides, the files are loaded again even
    // if their names are the same.
    if (! fresh.usesTls() && ! config.usesTls())
    {
        log ("reload: settings read again; without TLS there is no certificate to load");
    }
    else if (fresh.usesTls() != config.usesTls())
    {
        log ("reload: turning TLS on or off takes a restart; serving as before");
    }
    else
    {
        try
        {
            // Assigned only when the load succeeded. Sessions already running are not disturbed,
            // since an OpenSSL connection holds its own reference to the context it was made from.
            tls = loadTlsContext (fresh);
            log ("reload: TLS certificate '" + fresh.tlsCertificateFile + "' loaded; new connections get it");
        }
        catch (const StartupError& e)
        {
            log (std::string ("reload: kept the previous TLS certificate: ") + e.what());
        }
    }

    reloadSecrets (fresh);

    // The networks stream packets may come from take effect at once: an
    // operator closing a hole should not need a restart that drops every
    // listener.
    if (fresh.allowedSenders != allowedSendersInUse)
    {
        // Compared with the list last applied, not with config, which keeps its start-up value.
        // Start with A, reload to B, then reload back to A: against config the last step would
        // look like no change and B would stay in force.
        ingest.allowSenders (fresh.allowedSenders);
        allowedSendersInUse = fresh.allowedSenders;
        std::string networks;
        for (const auto& network : allowedSendersInUse)
            networks += (networks.empty() ? "" : ",") + network;
        log ("reload: --allowed-senders in use now: " + (networks.empty() ? std::string ("any sender") : networks));
    }

    // These three settings were dealt with above. Setting them back to the start-up values leaves
    // the comparison below to find only differences that need a restart.
    fresh.tlsCertificateFile = config.tlsCertificateFile;
    fresh.tlsPrivateKeyFile = config.tlsPrivateKeyFile;
    fresh.allowedSenders = config.allowedSenders;
    if (! (fresh == config))
        log ("reload: settings other than the TLS certificate and key changed; they take effect on restart");
    notifyService ("READY=1");
}

// The admin token is read again and used at once (it is read only on the
// control loop, where this runs), so a leaked one can be rotated without a
// restart. So is the cluster secret: the node signs with the new one at once
// and accepts the one before for a minute more, while the operator changes
// it on the other nodes. The log names files, never their contents.
void RelayServer::reloadSecrets (const RelayConfig& fresh)
{
    if (fresh.adminTokenFile != config.adminTokenFile)
    {
        log ("reload: --admin-token-file names another file; that takes a restart, the token in use stays");
    }
    else if (! config.adminTokenFile.empty())
    {
        try
        {
            auto token = readSecretFile (config.adminTokenFile, "--admin-token-file");
            // Compared before the assignment below overwrites the old token; the result only
            // chooses the log line.
            const bool changed = ! sameSecret (token, context.adminToken);
            // Reached only when the file was read, so an exception leaves the token in use
            // untouched.
            context.adminToken = std::move (token);
            log (changed ? "reload: admin token read again from '" + config.adminTokenFile + "': changed, in use now"
                         : "reload: admin token read again from '" + config.adminTokenFile + "': unchanged");
        }
        catch (const StartupError& e)
        {
            log (std::string ("reload: kept the admin token in use: ") + e.what());
        }
    }

    // Only the file named at start is read again. A different path leaves the secret in use alone.
    if (! config.clusterSecretFile.empty() && fresh.clusterSecretFile == config.clusterSecretFile)
    {
        try
        {
            auto secret = readSecretFile (config.clusterSecretFile, "--cluster-secret-file");
            if (sameSecret (secret, clusterSecret))
                log ("reload: cluster secret read again from '" + config.clusterSecretFile + "': unchanged");
            else if (cluster != nullptr && cluster->changeSecret (secret))
            {
                // The stored secret changes only after the cluster has accepted the new one. If
                // changeSecret() returns false, the old value stays here and the next reload sees
                // the difference again.
                clusterSecret = std::move (secret);
                log ("reload: cluster secret read again from '" + config.clusterSecretFile + "': changed, signing with it now; the previous one is accepted for "
                     + std::to_string (SigningKeys::previousAcceptedFor.count()) + " s more: change it on every node within that");
            }
        }
        catch (const StartupError& e)
        {
            log (std::string ("reload: ") + e.what() + "; the cluster secret in use stays");
        }
    }
}

// Signals and requestStop() both lead here, and the check makes a repeated call do nothing, so the
// grace period is not started afresh.
void RelayServer::beginShutdown()
{
    if (context.stopping)
        return;

    // Set before anything is closed or cancelled. A timer or accept that had already completed
    // still runs its handler without an error after the cancel; the flag is what keeps it from
    // arming itself again.
    context.stopping = true;
    notifyService ("STOPPING=1");
    boost::system::error_code ignored;
    acceptor.close (ignored);
    adminAcceptor.close (ignored);
    ingest.stop();
    acceptPauseTimer.cancel();
    adminAcceptPauseTimer.cancel();
    housekeepingTimer.cancel();
    rooms.goAwayAll();

    // Give closing sessions a moment, then stop whatever is left.
    shutdownTimer.expires_after (std::chrono::milliseconds (500));
    // Stops the control loop whether or not sessions have finished, which lets run() go on to stop
    // the other loops. The error is ignored because the outcome is the same either way.
    shutdownTimer.async_wait ([this] (const boost::system::error_code&) { io.stop(); });
}

// Listeners' connections go to the loops in turn; the admin port's stay on
// the control loop, which owns what they report.
void RelayServer::acceptConnection (tcp::acceptor& from, HttpRole role)
{
    // One accept is pending per port, and its handler starts the next. The socket is created for
    // the chosen loop, while the handler itself runs on the acceptor's. The acceptor is captured
    // by reference, so it must be a member that outlives the handler.
    const auto loop = role == HttpRole::admin ? 0 : loops.nextForListener();
    from.async_accept (loops[loop], [this, &from, role, loop] (const boost::system::error_code& error, tcp::socket socket)
    {
        if (error == asio::error::operation_aborted || context.stopping)
            return;

        if (isOutOfDescriptors (error))
            return pauseAccepting (from, role);

        // Other errors, such as a peer that gave up before it was accepted, concern that one
        // connection; it is dropped and accepting goes on.
        if (! error)
            startSession (std::move (socket), role, loop);

        acceptConnection (from, role);
    });
}

// Out of descriptors, the pending connection stays in the backlog and every
// accept fails at once: trying again straight away would spin. Wait for
// sessions to end instead, and say so once per summary interval.
void RelayServer::pauseAccepting (tcp::acceptor& from, HttpRole role)
{
    ++metrics.acceptPausesNoDescriptors;

    // Both ports share this time, so they produce one warning per interval between them, while the
    // metric counts each pause.
    if (const auto now = Clock::now(); now >= nextDescriptorWarning)
    {
        nextDescriptorWarning = now + config.summaryInterval;
        log ("out of file descriptors with " + std::to_string (publicConnections.openConnections())
             + " connections open: accepting paused for a moment (raise the descriptor limit or lower --max-connections)");
    }

    // Each port needs its own timer. expires_after cancels a wait already pending, and a cancelled
    // wait does not accept again, so with a shared timer a pause on one port would silence the
    // other for good.
    auto& timer = role == HttpRole::admin ? adminAcceptPauseTimer : acceptPauseTimer;
    timer.expires_after (acceptPause);
    timer.async_wait ([this, &from, role] (const boost::system::error_code& error)
    {
        if (! error && ! context.stopping)
            acceptConnection (from, role);
    });
}

// Finds out who is calling and takes a place in the limits before any byte is read. A refused
// connection therefore costs neither a TLS handshake nor a session.
void RelayServer::startSession (tcp::socket socket, HttpRole role, std::size_t loop)
{
    boost::system::error_code error;
    const auto peer = socket.remote_endpoint (error);
    if (error)
        return; // already gone

    const auto client = clientKey (peer.address());
    // Only the listeners' port knows proxies; on the admin port a trusted proxy's address is a
    // client like others.
    const bool viaProxy = role == HttpRole::listeners && isTrustedProxy (peer.address());
    auto verdict = ConnectionLimiter::Verdict::accepted;
    // The last argument is false for a trusted proxy: many clients share its address, so one
    // client's limits must not apply to it. If no slot comes back, verdict holds the reason used
    // as the metric's label.
    auto slot = (role == HttpRole::admin ? adminConnections : publicConnections).tryOpen (client, verdict, ! viaProxy);

    if (! slot)
    {
        // Closed at once: holding it open would cost a descriptor per attempt.
        metrics.connectionsRefused[ConnectionLimiter::toString (verdict)]++;
        socket.close (error);
        return;
    }

    // Turns off Nagle's algorithm, which would hold back small writes while earlier ones are
    // unacknowledged. A failure is ignored, as it costs only delay.
    socket.set_option (tcp::no_delay (true), error);

    // Made here, started on the loop the socket belongs to. The TLS context
    // is the one current now: a reload replaces it on this loop only.
    auto start = [this, role, loop, tlsNow = role == HttpRole::listeners ? tls : nullptr] (
                     beast::tcp_stream stream, std::string clientName, ConnectionLimiter::Slot held, bool namesClients)
    {
        SessionStart session { context, role, std::move (clientName), std::move (held), loop, namesClients };
        if (tlsNow)
            startTlsSession (std::move (stream), *tlsNow, std::move (session));
        else
            startPlainSession (std::move (stream), std::move (session));
    };

    // The header comes ahead of the TLS handshake, so it has to be consumed completely before
    // start() hands the stream to a session.
    if (viaProxy && config.proxyProtocol)
        return readProxyHeader (beast::tcp_stream (std::move (socket)), client, std::move (slot), std::move (start));

    // Here viaProxy tells the session that its peer may name clients itself. After a PROXY header
    // the session gets false instead, because the client is already known.
    start (beast::tcp_stream (std::move (socket)), client, std::move (slot), viaProxy);
}

// A trusted proxy speaking the PROXY protocol names each connection's client
// in a header before the client's bytes (and TLS); without a valid one the
// connection is closed. X-Forwarded-For is not consulted then. The
// connection then counts as its client's, within the client's limits: a
// proxy carries many clients, and no one of them may take every place.
template <typename Start>
void RelayServer::readProxyHeader (beast::tcp_stream stream, std::string proxy, ConnectionLimiter::Slot slot, Start start)
{
    // Shared by all handlers of one header and freed with the last of them. Each read lands at
    // bytes + read, so the parsers see one contiguous header.
    struct Reading
    {
        beast::tcp_stream stream;
        std::string proxy;
        ConnectionLimiter::Slot slot;
        Start start;
        std::array<std::uint8_t, proxyProtocol::maxHeaderBytes> bytes {};
        std::size_t read = 0;
    };
    auto reading = std::make_shared<Reading> (Reading { std::move (stream), std::move (proxy), std::move (slot), std::move (start) });
    // Refusals are counted on the control loop, which owns that count.
    const auto refuse = [this] (Reading& refused, std::string reason)
    {
        asio::post (io, [this, reason = std::move (reason)] { ++metrics.connectionsRefused[reason]; });
        beast::error_code ignored;
        refused.stream.socket().close (ignored);
    };
    const auto accept = [refuse] (Reading& header, const proxyProtocol::Header& parsed)
    {
        if (parsed.kind == proxyProtocol::Header::Kind::invalid)
            return refuse (header, "proxy_header");
        // A header that names no client (LOCAL, UNKNOWN, a Unix socket's)
        // counts as one client of its own behind this proxy, with a client's
        // limits: the proxy's own pass, which has none, is not for them.
        auto client = parsed.client ? clientKey (*parsed.client) : unnamedClientBehind (header.proxy);
        auto verdict = ConnectionLimiter::Verdict::accepted;
        // The place moves from the proxy's name to the client's, and this is where the client's
        // own limits are applied. If they are reached, the connection is closed with the reason
        // counted.
        if (! header.slot.moveTo (client, verdict))
            return refuse (header, ConnectionLimiter::toString (verdict));
        header.start (std::move (header.stream), std::move (client), std::move (header.slot), false);
    };
    // Reads `count` more bytes into the header, then goes on.
    const auto readMore = [refuse] (const std::shared_ptr<Reading>& header, std::size_t count, auto then)
    {
        // Completes only with all count bytes or an error, so then() can rely on the whole part
        // being there. The captured header keeps the buffer alive meanwhile.
        asio::async_read (header->stream, asio::buffer (header->bytes.data() + header->read, count),
                          [header, refuse, then] (const beast::error_code& error, std::size_t got)
        {
            header->read += got;
            if (error)
                return refuse (*header, "proxy_header");
            then();
        });
    };

    // This function is entered on the control loop, but the stream may belong to another. Its
    // timer and reads have to be started on its own executor.
    asio::dispatch (reading->stream.get_executor(), [reading, refuse, accept, readMore]
    {
        // Set once for the whole header, not per read: a peer that sends a byte every second gains
        // no time. On expiry the pending read fails and the connection is refused.
        reading->stream.expires_after (std::chrono::seconds (5));
        readMore (reading, proxyProtocol::leadBytes, [reading, refuse, accept, readMore]
        {
            const std::span<const std::uint8_t> lead (reading->bytes.data(), proxyProtocol::leadBytes);
            switch (proxyProtocol::versionOf (lead))
            {
                case proxyProtocol::Version::none:
                    return refuse (*reading, "proxy_header");

                case proxyProtocol::Version::binary:
                    // The binary form announces its length, so it takes exact reads: the lead, the
                    // rest of the fixed part, then what remains. With the standard's 16 fixed
                    // bytes and 12 for IPv4 addresses, length is 28 and the last read takes 12.
                    return readMore (reading, proxyProtocol::fixedHeaderBytes - proxyProtocol::leadBytes, [reading, refuse, accept, readMore]
                    {
                        const auto fixed = proxyProtocol::readFixedPart ({ reading->bytes.data(), proxyProtocol::fixedHeaderBytes });
                        // Checked before the subtraction below, which needs a length no smaller
                        // than the fixed part.
                        if (fixed.kind == proxyProtocol::Header::Kind::invalid)
                            return refuse (*reading, "proxy_header");
                        readMore (reading, fixed.length - proxyProtocol::fixedHeaderBytes, [reading, accept, length = fixed.length]
                                  { accept (*reading, proxyProtocol::read ({ reading->bytes.data(), length })); });
                    });

                case proxyProtocol::Version::text:
                {
                    // A byte at a time: the client's own bytes follow the line
                    // at once, and belong to the session.
                    auto untilLineEnd = std::make_shared<std::function<void()>>();
                    *untilLineEnd = [reading, accept, readMore, weakSelf = std::weak_ptr (untilLineEnd)]
                    {
                        const std::span<const std::uint8_t> line (reading->bytes.data(), reading->read);
                        // Tested before another byte is requested, so nothing after the line is
                        // taken. In "PROXY UNKNOWN\r\n", 15 bytes long, the line ends at read ==
                        // 15 with the CR in line[13] and the LF in line[14].
                        if (reading->read >= 2 && line[reading->read - 2] == '\r' && line[reading->read - 1] == '\n')
                            return accept (*reading, proxyProtocol::readText (line));
                        // Bounds the search for a line end: a peer that never sends one gets no
                        // further reads past maxTextBytes.
                        if (reading->read >= proxyProtocol::maxTextBytes)
                            return accept (*reading, {});
                        // The function holds itself only weakly, since a strong pointer would form
                        // a cycle that is never freed. The pending read's handler carries the
                        // strong one, so the function lives exactly as long as there is another
                        // byte to wait for.
                        if (const auto self = weakSelf.lock())
                            readMore (reading, 1, [self] { (*self)(); });
                    };
                    (*untilLineEnd)();
                }
            }
        });
    });
}

// Arms itself again after each pass, so the 250 ms count from the end of one pass and passes never
// overlap. Shutdown ends the chain.
void RelayServer::scheduleHousekeeping()
{
    housekeepingTimer.expires_after (std::chrono::milliseconds (250));
    housekeepingTimer.async_wait ([this] (const boost::system::error_code& error)
    {
        if (error || context.stopping)
            return;

        const auto now = Clock::now();
        rooms.sweep (now);
        joinLimiter.forgetRested (now);
        if (cluster != nullptr)
            cluster->sweep (now);

        // Looked at once per pass, so a summary can come slightly late. The next is counted from
        // now: with a 60 s interval, one due at 60.0 and written at 60.2 is followed at 120.2, and
        // a stall brings no burst of overdue lines.
        if (now >= nextSummary)
        {
            logSummary();
            nextSummary = now + config.summaryInterval;
        }

        scheduleHousekeeping();
    });
}

// Rooms, listeners and connections are the numbers at this moment; the packet and byte figures are
// the metrics' running counts, which nothing here resets.
void RelayServer::logSummary()
{
    std::ostringstream line;
    line << "summary: rooms " << rooms.roomCount() << ", listeners " << rooms.listenerCount() << ", packets in "
         << metrics.datagramsReceived << ", forwarded " << metrics.packetsForwarded << ", dropped " << metrics.droppedTotal();

    // Adds the breakdown right after the dropped total, as name=count pairs with the prefix joined
    // directly to the reason.
    metrics.forEachDrop ([&line] (std::string_view prefix, DropReason reason, std::uint64_t count)
                         { line << ' ' << prefix << toString (reason) << '=' << count; });

    line << ", sequence gaps " << metrics.sequenceGaps << ", bytes out " << metrics.bytesSent << ", queue drops "
         << metrics.listenerQueueDrops << ", connections " << publicConnections.openConnections();
    log (line.str());
}
} // namespace orra::relay
