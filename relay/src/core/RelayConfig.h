// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orra::relay
{
// Longer room codes are refused, in packets and in listener paths. Generated
// codes are much shorter and the plug-in's field holds 32 characters, so no
// real sender reaches it; it bounds every table and metric keyed by room.
inline constexpr std::size_t maxRoomCodeLength = 64;

struct RelayConfig
{
    std::string udpAddress = "0.0.0.0";
    std::uint16_t udpPort = 54321;
    std::string httpAddress = "0.0.0.0";
    std::uint16_t httpPort = 8080;

    // /metrics (it names every room) is served only here, never on the public port.
    std::string adminAddress = "127.0.0.1";
    std::uint16_t adminPort = 9180;
    // A file holding a token /metrics then asks for (Authorization: Bearer),
    // for when the admin port must be reachable beyond this machine.
    std::string adminTokenFile;

    // HTTPS and WSS when both are given.
    std::string tlsCertificateFile;
    std::string tlsPrivateKeyFile;

    // Serve the listener page's files from here instead of the copies built in.
    std::string webDirectory;

    // Where the page's Source link leads (/source redirects there): the
    // operator's copy of the code this relay runs. Empty: /source names the
    // licence and says the operator has not set it.
    std::string sourceUrl;

    // Event loops: the first takes the stream packets, runs the rooms and
    // serves the admin port; listeners' connections are spread over all.
    std::size_t threads = 1;

    // NATS servers of a cluster to join (nats://host:port); none: the relay runs alone.
    std::vector<std::string> clusterServers;
    // This node's name in the cluster (default: host name and UDP port).
    std::string nodeName;
    int clusterReplicas = 3;
    // TLS (required by tls:// URLs) trusting this CA file; a NATS .creds file;
    // a file holding the secret the nodes sign packets and claims with.
    std::string clusterCaFile;
    std::string clusterCredentialsFile;
    std::string clusterSecretFile;

    // Load balancers in front of the public port (their addresses). A
    // connection from one counts as the client its last X-Forwarded-For
    // entry names; anyone else's X-Forwarded-For is ignored.
    std::vector<std::string> trustedProxies;
    // Networks stream packets may come from ("203.0.113.0/24", "2001:db8::/48");
    // empty: any. Datagrams from elsewhere are dropped before parsing.
    std::vector<std::string> allowedSenders;
    // Connections from those load balancers begin with a PROXY protocol v2
    // header naming the client (HAProxy's send-proxy-v2).
    bool proxyProtocol = false;

    // Rooms with a stream, at most. Rooms where listeners only wait for a
    // stream have a budget of their own, so that listeners cannot fill the
    // rooms a stream needs.
    // Other sites whose pages may open listeners' WebSockets ("https://example.org");
    // the relay's own origin and clients that send no Origin always may.
    std::vector<std::string> allowedOrigins;
    // Who may show the page in a frame (the CSP's frame-ancestors).
    std::string frameAncestors = "'none'";

    std::size_t maxRooms = 1000;
    std::size_t maxWaitingRooms = 1000;
    // Rooms waiting for a stream that one listener address may open.
    std::size_t maxWaitingRoomsPerAddress = 8;
    // Rooms one sender network (an IPv4 /24, an IPv6 /64) may stream to at
    // once (a studio runs a few instances).
    std::size_t maxRoomsPerSender = 16;
    std::size_t maxListenersPerRoom = 2000;
    std::size_t maxListenersPerAddress = 64;
    std::size_t maxDatagramBytes = 8192;
    // A room takes packets at up to this many times what its declared rate
    // needs, after a burst; the rest is dropped and counted, so that a cheap
    // flood costs its room no more than a stream. The burst is two seconds at
    // 48 kHz: a host's large blocks, a network's bunching, a sender catching
    // up after its network or its reader stalled, or this relay's loop held
    // up while datagrams waited in its socket (all read at once). Dropping
    // part of such a backlog would cut the newest of it, just ahead of the
    // live edge; a flood gets the burst once and then the allowance.
    double packetRateAllowance = 2.0;
    double packetBurst = 384.0;
    // A change of rate makes a room's encoders anew; a stream changing rate
    // more often has its compressed tiers wait this long between changes.
    std::chrono::milliseconds minEncoderRestartInterval { 1000 };
    // A compressed tier's encoder stays this long after its last listener
    // leaves or moves, so that listeners moving between tiers do not make
    // encoders anew each time (a build costs far more than a packet).
    std::chrono::milliseconds idleEncoderKeep { 10000 };
    // Past this a listener's connection is closed; a note of 500 characters in
    // any script fits well within it.
    std::size_t maxWebSocketMessageBytes = 8192;
    // A request's headers (and, over TLS, the handshake before them) must
    // arrive within this long: a client that trickles them holds no
    // connection for long.
    std::chrono::milliseconds requestHeaderTimeout { 10000 };
    // A WebSocket is pinged when quiet for half this long, and closed when
    // nothing (not even a pong) has come for this long.
    std::chrono::milliseconds webSocketIdleTimeout { 30000 };
    // A write to a listener that has not completed in this long closes its
    // connection: a peer that stops reading holds no memory for long.
    std::chrono::milliseconds stuckWriteTimeout { 5000 };
    // Text messages waiting for one listener (the room's news, replies to its
    // requests): while this many wait, its requests are not read.
    std::size_t maxTextsWaiting = 8;

    // The room view: each page's own figures, and a summary of the room for
    // pages that show it. Off, the relay takes no reports and sends no summary.
    bool roomView = true;
    std::chrono::milliseconds roomViewInterval { 2000 }; // between summaries
    std::chrono::milliseconds minReportInterval { 1000 }; // a page reports every few seconds
    // Messages refused as too frequent (reports, view changes, ignored texts
    // and binary frames) within a minute before the connection is closed.
    std::size_t maxTooFrequentPerMinute = 30;
    std::size_t roomViewRows = 20;                        // listeners listed one by one; the rest summed up
    // A page whose connection dropped shows as reconnecting this long, if it
    // had reported for a while before (a connection opened to report once and
    // reset is nobody's row), and at most a few such rows per client address.
    std::chrono::milliseconds reconnectingRowKeep { 15000 };
    std::chrono::milliseconds reconnectingAfterReporting { 10000 };
    std::size_t maxReconnectingRowsPerAddress = 4;

    // Listeners' notes on the stream: everyone in the room sees them (the
    // link is the room's one credential). Off, the relay takes none.
    bool notes = true;
    std::size_t maxNotesPerRoom = 500;
    std::chrono::milliseconds minNoteInterval { 2000 }; // per listener

    // Open HTTP and WebSocket connections on the public port: from one client
    // address (an IPv6 /64 counts as one), and in all.
    std::size_t maxConnectionsPerAddress = 128;
    std::size_t maxConnections = 10000;

    // One network (an IPv4 /24, an IPv6 /48) may hold at most this share of
    // the connections, of the waiting rooms, and of the places in one room:
    // an IPv6 site has 65,536 client keys, far more than any limit needs.
    double maxShareOfOneNetwork = 0.25;

    // Page loads and WebSocket joins per client address: a token bucket.
    double joinsPerSecond = 2.0;
    double joinBurst = 60.0;

    // Packets waiting per listener: two seconds at 48 kHz, one at 96 kHz. A
    // browser that stood still that long (WebKitGTK's stalls reach a second)
    // gets its backlog whole and plays on from the live edge; a backlog cut
    // short leaves a gap the page can only conceal. The packets are shared,
    // so a listener's queue holds references, not copies.
    std::size_t listenerQueuePackets = 384;
    // A listener that loses this many packets in a row without a write
    // completing is too slow and is disconnected (about 5 s at 48 kHz).
    std::size_t listenerMaxDrops = 960;

    // A room belongs to the address and port that feed it. The same address
    // on a new port (a restarted plug-in) may take it once the owner's port
    // has been silent for the grace; another address only once the owner
    // has been silent for the lease.
    std::chrono::milliseconds ownerGrace { 1000 };
    std::chrono::milliseconds ownerLease { std::chrono::minutes (5) };
    // A sender silent this long no longer counts its room against its limit,
    // and when the rooms are full its room (if nobody listens) makes way for
    // a new stream. In a cluster, a node's claim on a room lapses then.
    std::chrono::milliseconds ownerTimeout { 5000 };
    // A stream whose packets arrive at under this share of its declared rate,
    // over a window of the owner timeout, trickles: when the rooms are full
    // its room makes way for a new stream, listened to or not (nobody can
    // play a quarter of a stream).
    double streamingShare = 0.25;
    std::chrono::milliseconds streamIdleAfter { 1500 };
    std::chrono::milliseconds summaryInterval { 30000 };

    bool usesTls() const { return ! tlsCertificateFile.empty() && ! tlsPrivateKeyFile.empty(); }
    bool operator== (const RelayConfig&) const = default;
};
} // namespace orra::relay
