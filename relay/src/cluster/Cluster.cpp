// SPDX-License-Identifier: AGPL-3.0-or-later
#include "cluster/Cluster.h"

#include "core/ClientLimits.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orra::relay
{
namespace asio = boost::asio;

namespace
{
constexpr const char* bucketName = "orra-quelto-rooms";
const std::string subjectPrefix = "orra-quelto.room.";
constexpr const char* signatureHeader = "Orra-Signature";
// The publishing node's name, on every packet: signed inside the signature
// when there is a secret, a plain header otherwise.
constexpr const char* nodeHeader = "Orra-Node";
// Without a secret, the packet's mark of a source checked against the
// publishing node's --allowed-senders (with one, the mark is in the stamp).
constexpr const char* admittedHeader = "Orra-Admitted";

std::string subjectOf (const std::string& room) { return subjectPrefix + room; }

std::int64_t unixNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::system_clock::now().time_since_epoch()).count();
}

std::uint64_t drawRunId()
{
    std::random_device random;
    return (std::uint64_t (random()) << 32) ^ random();
}

std::string describe (natsStatus status)
{
    const char* last = nats_GetLastError (nullptr);
    return std::string (natsStatus_GetText (status)) + (last != nullptr && *last != '\0' ? std::string (" (") + last + ")" : "");
}
} // namespace

//==============================================================================
// The NATS side: the connection, the ownership bucket and the subscriptions.
// Calls that wait on the network run on `worker`, never on the control loop.
struct Cluster::Nats final : OwnershipStore
{
    explicit Nats (Cluster& ownerToServe) : owner (ownerToServe)
    {
        std::vector<const char*> urls;
        for (const auto& server : owner.config.servers)
            urls.push_back (server.c_str());

        natsOptions_Create (&options);
        natsOptions_SetServers (options, urls.data(), static_cast<int> (urls.size()));
        natsOptions_SetName (options, owner.config.nodeName.c_str());
        natsOptions_SetNoEcho (options, true); // a node never hears its own packets back
        natsOptions_SetSendAsap (options, true); // a packet is due now, not when a buffer fills
        natsOptions_SetMaxReconnect (options, -1);
        natsOptions_SetReconnectWait (options, 100);
        natsOptions_SetTimeout (options, 2000);
        natsOptions_UseGlobalMessageDelivery (options, true); // not a thread per room
        natsOptions_SetDisconnectedCB (options, &Nats::onDisconnected, this);
        natsOptions_SetReconnectedCB (options, &Nats::onReconnected, this);
        natsOptions_SetRetryOnFailedConnect (options, true, &Nats::onReconnected, this);
        secure();

        const auto status = natsConnection_Connect (&connection, options);
        if (status == NATS_OK)
            connected = true;
        else if (status != NATS_NOT_YET_CONNECTED)
            owner.log ("cluster: cannot use " + std::to_string (owner.config.servers.size()) + " NATS server(s): "
                       + describe (status));
        else
            owner.log ("cluster: no NATS server answers yet; rooms fed here are served here meanwhile");

        thread = std::thread ([this] { worker.run(); });
        asio::post (worker, [this] { openBucket(); });
    }

    ~Nats() override
    {
        // Before the worker's last turn: a retry whose timer had already
        // fired when it was cancelled must not arm another.
        leaving = true;
        asio::post (worker, [this]
        {
            bucketRetry.cancel();
            for (auto& [room, subscription] : subscriptions)
                natsSubscription_Destroy (subscription);
            subscriptions.clear();
        });
        busy.reset();
        thread.join();
        closing = true; // the connection's end is no news

        if (kv != nullptr)
            kvStore_Destroy (kv);
        if (js != nullptr)
            jsCtx_Destroy (js);
        if (connection != nullptr)
            natsConnection_Destroy (connection);
        natsOptions_Destroy (options);
        // A subscription that closed posted a note to the library's delivery
        // thread, which frees it there: a moment for it, or closing the
        // library right away leaves the note unfreed.
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        // Waits for the library's threads, and with them every callback.
        nats_CloseAndWait (2000);
    }

    // A tls:// URL means TLS or nothing: this libnats would otherwise go on
    // in the clear with a server that offers none, credentials and all.
    void secure()
    {
        const auto& servers = owner.config.servers;
        const auto isTls = [] (const std::string& url) { return url.starts_with ("tls://"); };
        const bool anyTls = std::any_of (servers.begin(), servers.end(), isTls);
        if (anyTls && ! std::all_of (servers.begin(), servers.end(), isTls))
            throw StartupError ("--cluster: either every NATS server is tls:// or none is");

        const auto check = [] (natsStatus status, const std::string& what)
        {
            if (status != NATS_OK)
                throw StartupError (what + ": " + describe (status));
        };
        if (anyTls || ! owner.config.caFile.empty())
            check (natsOptions_SetSecure (options, true), "cannot require TLS of the NATS servers");
        if (! owner.config.caFile.empty())
            check (natsOptions_LoadCATrustedCertificates (options, owner.config.caFile.c_str()),
                   "cannot load --cluster-ca '" + owner.config.caFile + "'");
        if (! owner.config.credentialsFile.empty())
            check (natsOptions_SetUserCredentialsFromFiles (options, owner.config.credentialsFile.c_str(), nullptr),
                   "cannot use --cluster-creds '" + owner.config.credentialsFile + "'");
    }

    // The bucket may not exist yet, and a new cluster elects its JetStream
    // leader a few seconds after it starts: keep trying.
    void openBucket()
    {
        if (connection == nullptr || leaving)
            return;

        if (js == nullptr)
        {
            jsOptions jsOptionsToUse;
            jsOptions_Init (&jsOptionsToUse);
            jsOptionsToUse.Wait = 1000; // a claim waits no longer for the bucket
            natsConnection_JetStream (&js, connection, &jsOptionsToUse);
        }

        if (kv != nullptr)
            kvStore_Destroy (kv);
        kv = nullptr;

        auto status = js_KeyValue (&kv, js, bucketName);
        if (status != NATS_OK)
        {
            kvConfig config;
            kvConfig_Init (&config);
            config.Bucket = bucketName;
            config.Description = "Which relay node owns each room";
            config.History = 1;
            // Claims are refreshed every third of the owner timeout while the
            // source streams: a claim lives at least the owner timeout past
            // the source's last packet.
            config.TTL = (owner.config.ownerTimeout + owner.config.ownerTimeout / 3).count() * 1000000; // in nanoseconds
            config.StorageType = js_MemoryStorage;
            config.Replicas = owner.config.replicas;
            status = js_CreateKeyValue (&kv, js, &config);
        }

        if (status == NATS_OK)
        {
            ready = true;
            bucketTroubleLogged = false;
            owner.log ("cluster: room ownership bucket ready");
            return;
        }

        kv = nullptr;
        if (! bucketTroubleLogged)
        {
            bucketTroubleLogged = true;
            owner.log ("cluster: the room ownership bucket is not available (" + describe (status) + "); retrying");
        }
        reopenBucketSoon();
    }

    void reopenBucketSoon()
    {
        if (reopening || leaving)
            return;

        reopening = true;
        bucketRetry.expires_after (std::chrono::milliseconds (500));
        bucketRetry.async_wait ([this] (const boost::system::error_code& error)
        {
            reopening = false;
            if (! error)
                openBucket();
        });
    }

    // The bucket stopped answering while connected: every NATS server may
    // have restarted and taken it with them. Make it again.
    Answer bucketLost()
    {
        if (connected && ready.exchange (false))
        {
            owner.log ("cluster: the room ownership bucket stopped answering; reopening it");
            reopenBucketSoon();
        }
        return Answer::unavailable;
    }

    bool isAvailable() const override { return connected && ready; }

    void claim (const std::string& room, std::uint64_t heldRevision, const Source& source,
                std::function<void (Result)> answered) override
    {
        asio::post (worker, [this, room, heldRevision, source, answered = std::move (answered)]
        {
            asio::post (owner.control, [answered, result = claimNow (room, heldRevision, source)] { answered (result); });
        });
    }

    // What claims name a source's address by: under each secret taken now
    // (the first is the one to write), or unkeyed without a secret.
    std::vector<std::string> sourceDigestsOf (const std::string& address) const
    {
        return owner.signature ? owner.signature->sourceDigests (address) : std::vector { unsignedSourceDigest (address) };
    }

    // Takes the room if nobody holds it, or keeps it if this node does. On
    // the worker: it waits for the bucket.
    Result claimNow (const std::string& room, std::uint64_t heldRevision, const Source& source)
    {
        if (kv == nullptr || ! connected || ! ready)
            return { Answer::unavailable };

        const auto& node = owner.config.nodeName;
        const auto nowMs = unixNowMs();
        const auto sourceDigests = sourceDigestsOf (source.address);
        const SignatureStamp stamp { .node = node, .run = owner.runId, .unixMs = nowMs, .source = sourceDigests.front(),
                                     .sourceSentUnixMs = nowMs - source.quietFor.count() };
        const auto value = owner.signature ? owner.signature->signClaim (room, stamp) : unsignedClaim (stamp);
        const auto size = static_cast<int> (value.size());
        std::uint64_t revision = 0;

        for (int attempt = 0; attempt < 3; ++attempt)
        {
            const auto written = heldRevision != 0 ? kvStore_Update (&revision, kv, room.c_str(), value.data(), size, heldRevision)
                                                   : kvStore_Create (&revision, kv, room.c_str(), value.data(), size);
            if (written == NATS_OK)
                return { Answer::ours, revision };

            // Taken, or changed since: see by whom.
            kvEntry* entry = nullptr;
            const auto read = kvStore_Get (&entry, kv, room.c_str());
            if (read == NATS_NOT_FOUND)
            {
                heldRevision = 0; // lapsed meanwhile: try to take it
                continue;
            }
            if (read != NATS_OK)
                return { bucketLost() };

            const std::string stored (static_cast<const char*> (kvEntry_Value (entry)), static_cast<std::size_t> (kvEntry_ValueLen (entry)));
            const auto entryRevision = kvEntry_Revision (entry);
            kvEntry_Destroy (entry);

            // A claim without the cluster's signature was written by no node,
            // and one older than a holder's refreshes leave it was written
            // back from a recording: either holds nothing, and is written over.
            // Unsigned, a value of an older node names the node alone.
            const auto claimant = owner.signature ? owner.signature->claimant (room, stored)
                                                  : unsignedClaimant (stored).value_or (SignatureStamp { .node = stored });
            const bool stale = owner.signature && claimant
                               && millisecondsBetween (unixNowMs(), claimant->unixMs) > 2 * owner.config.ownerTimeout.count() + ReplayGuard::maxClockDifferenceMs;
            if (! claimant || stale)
            {
                ++(stale ? replaysDropped : unsignedDropped);
                heldRevision = entryRevision;
                continue;
            }
            if (claimant->node != node)
            {
                // The same address, quiet there for the grace: the source
                // restarted and a balancer sent its new port here. It takes
                // its room along, as it would at one node. The holder says
                // when its source last sent only at each refresh (every third
                // of the owner timeout, as its sweep gets to it, and a round
                // trip later), so the grace counts from the latest the source
                // may have sent: a neighbour behind the same NAT cannot take
                // a room whose source still streams between two refreshes.
                const bool sameSource = std::ranges::find (sourceDigests, claimant->source) != sourceDigests.end();
                const auto refreshesUpTo = 2 * (owner.config.ownerTimeout / 3);
                if (sameSource
                    && millisecondsBetween (nowMs, claimant->sourceSentUnixMs) >= (owner.config.ownerGrace + refreshesUpTo).count())
                {
                    heldRevision = entryRevision;
                    continue;
                }
                return { Answer::theirs };
            }
            // This node's name from another run: this one's before it
            // restarted, which it takes back; or, stamped since this run
            // began, another node given the same name, which holds the room
            // (two nodes under one name would otherwise feed it both).
            if (claimant->run != owner.runId && claimant->unixMs >= owner.startedUnixMs)
            {
                warnSameName (room);
                return { Answer::theirs };
            }

            heldRevision = entryRevision; // ours already (a claim whose answer was lost)
        }
        return { bucketLost() };
    }

    void subscribe (const std::string& room, bool listening)
    {
        const auto found = subscriptions.find (room);
        if (listening && found == subscriptions.end() && connection != nullptr)
        {
            natsSubscription* subscription = nullptr;
            const auto status = natsConnection_Subscribe (&subscription, connection, subjectOf (room).c_str(), &Nats::onMessage, this);
            if (status != NATS_OK)
            {
                owner.log ("cluster: cannot subscribe to room " + room + ": " + describe (status));
                return;
            }
            // Up to ~2 s of one room's packets wait here before NATS drops them.
            natsSubscription_SetPendingLimits (subscription, 400, 400 * 2200);
            subscriptions.emplace (room, subscription);
        }
        else if (! listening && found != subscriptions.end())
        {
            natsSubscription_Unsubscribe (found->second);
            natsSubscription_Destroy (found->second);
            subscriptions.erase (found);
        }
        subscriptionCount = subscriptions.size();
    }

    static void onMessage (natsConnection*, natsSubscription*, natsMsg* message, void* closure)
    {
        auto& self = *static_cast<Nats*> (closure);
        const auto* data = reinterpret_cast<const std::uint8_t*> (natsMsg_GetData (message));
        const std::span<const std::uint8_t> payload (data, static_cast<std::size_t> (natsMsg_GetDataLength (message)));
        std::string node;
        bool admittedByList = false;
        if (const auto& signature = self.owner.signature)
        {
            const char* signed_ = nullptr;
            const auto stamp = natsMsgHeader_Get (message, signatureHeader, &signed_) == NATS_OK && signed_ != nullptr
                                   ? signature->verifyPacket (natsMsg_GetSubject (message), payload, signed_)
                                   : std::nullopt;
            const bool replayed = stamp && ! self.owner.replayGuard.fresh (*stamp, unixNowMs());
            if (! stamp || replayed)
            {
                ++(replayed ? self.replaysDropped : self.unsignedDropped);
                natsMsg_Destroy (message);
                return;
            }
            node = stamp->node;
            admittedByList = stamp->admittedByList;
        }
        else
        {
            if (const char* named = nullptr; natsMsgHeader_Get (message, nodeHeader, &named) == NATS_OK && named != nullptr)
                node = named;
            const char* admitted = nullptr;
            admittedByList = natsMsgHeader_Get (message, admittedHeader, &admitted) == NATS_OK && admitted != nullptr
                             && admitted == admittedByListMark;
        }
        auto bytes = std::make_shared<const std::vector<std::uint8_t>> (payload.begin(), payload.end());
        natsMsg_Destroy (message);
        ++self.received;
        asio::post (self.owner.control, [&owner = self.owner, bytes = std::move (bytes), feed = self.feedOf (node), admittedByList]
                    { owner.onPacket (bytes, feed, admittedByList); });
    }

    static void onDisconnected (natsConnection*, void* closure)
    {
        auto& self = *static_cast<Nats*> (closure);
        if (self.connected.exchange (false) && ! self.closing)
            self.owner.log ("cluster: lost the NATS connection; local rooms carry on, reconnecting");
    }

    static void onReconnected (natsConnection* connection, void* closure)
    {
        auto& self = *static_cast<Nats*> (closure);
        // The server's id, not its URL: a URL may carry credentials.
        char server[128] = {};
        natsConnection_GetConnectedServerId (connection, server, sizeof (server));
        if (! self.connected.exchange (true))
        {
            ++self.reconnects;
            self.owner.log (std::string ("cluster: connected to NATS server ") + server);
        }
    }

    Cluster& owner;
    natsOptions* options = nullptr;
    natsConnection* connection = nullptr;
    jsCtx* js = nullptr;
    kvStore* kv = nullptr;
    std::unordered_map<std::string, natsSubscription*> subscriptions;
    bool bucketTroubleLogged = false;
    bool reopening = false;

    std::atomic<bool> connected { false };
    std::atomic<bool> closing { false };
    std::atomic<bool> leaving { false }; // the destructor has begun: no more retries
    std::atomic<bool> ready { false };
    std::atomic<std::size_t> subscriptionCount { 0 };
    std::atomic<std::uint64_t> received { 0 };
    std::atomic<std::uint64_t> reconnects { 0 };
    std::atomic<std::uint64_t> unsignedDropped { 0 };
    std::chrono::steady_clock::time_point lastSameNameWarning {}; // on the worker

    // Said at most once a minute: it is the operator's to fix.
    void warnSameName (const std::string& room)
    {
        const auto now = std::chrono::steady_clock::now();
        if (lastSameNameWarning != std::chrono::steady_clock::time_point {} && now - lastSameNameWarning < std::chrono::minutes (1))
            return;
        lastSameNameWarning = now;
        owner.log ("cluster: another node runs under this node's name (" + owner.config.nodeName + "), and holds room " + room
                   + "; give each node its own --node-name");
    }
    std::atomic<std::uint64_t> replaysDropped { 0 };

    // A number per publishing node, 1 and up, that the rooms tell feeds
    // apart by; 0 for a packet that names none. Bounded: past the last
    // number, unknown names share it.
    std::uint16_t feedOf (const std::string& node)
    {
        if (node.empty())
            return 0;
        const std::scoped_lock guard (feedsLock);
        if (const auto found = feeds.find (node); found != feeds.end())
            return found->second;
        const auto next = static_cast<std::uint16_t> (std::min<std::size_t> (feeds.size() + 1, 65535));
        if (next < 65535)
            feeds.emplace (node, next);
        return next;
    }
    std::mutex feedsLock;
    std::unordered_map<std::string, std::uint16_t> feeds;

    asio::io_context worker { 1 };
    asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard (worker);
    asio::steady_timer bucketRetry { worker };
    std::thread thread;
};

//==============================================================================
Cluster::Cluster (ClusterConfig configToUse, asio::io_context& controlLoop, LogSink logToUse, PacketHandler onPacketToUse)
    : config (std::move (configToUse)), control (controlLoop), log (std::move (logToUse)), onPacket (std::move (onPacketToUse)),
      signature (config.secret.empty() ? nullptr : std::make_unique<SigningKeys> (config.secret)), runId (drawRunId()),
      startedUnixMs (unixNowMs())
{
    nats = std::make_unique<Nats> (*this);
    // A claim is kept through its source's silence while the rooms keep the
    // room (at most maxRooms of them): twice that leaves as many for new rooms.
    claims = std::make_unique<Claims> (Claims::Settings { .ownerTimeout = config.ownerTimeout, .ownerLease = config.ownerLease,
                                                          .maxClaims = 2 * config.maxRooms,
                                                          .maxClaimsPerNetwork = shareOfOneNetwork (2 * config.maxRooms, config.maxShareOfOneNetwork),
                                                          .theirsRetryAfter = config.ownerGrace },
                                       *nats, log);
}

Cluster::~Cluster() = default;

void Cluster::onClaimSettled (std::function<void (const std::string& room, bool ours)> handler)
{
    claims->onSettled (std::move (handler));
}

bool Cluster::changeSecret (std::string secret)
{
    if (signature == nullptr)
        return false;
    signature->rotate (std::move (secret));
    return true;
}

void Cluster::publish (const std::string& room, const SharedBytes& datagram, bool admittedByList)
{
    const auto subject = subjectOf (room);
    natsMsg* message = nullptr;
    auto status = natsMsg_Create (&message, subject.c_str(), nullptr, reinterpret_cast<const char*> (datagram->data()),
                                  static_cast<int> (datagram->size()));
    if (status == NATS_OK)
        status = signature ? natsMsgHeader_Set (message, signatureHeader,
                                                signature->signPacket (subject, *datagram,
                                                                       { .node = config.nodeName, .run = runId, .counter = ++packetsSigned,
                                                                         .unixMs = unixNowMs(), .admittedByList = admittedByList })
                                                    .c_str())
                           : natsMsgHeader_Set (message, nodeHeader, config.nodeName.c_str());
    if (status == NATS_OK && ! signature && admittedByList)
        status = natsMsgHeader_Set (message, admittedHeader, std::string (admittedByListMark).c_str());
    if (status == NATS_OK)
        status = natsConnection_PublishMsg (nats->connection, message);
    natsMsg_Destroy (message);
    ++(status == NATS_OK ? publishes : publishFailures);
}

void Cluster::listen (const std::string& room, bool listening)
{
    asio::post (nats->worker, [this, room, listening] { nats->subscribe (room, listening); });
}

bool Cluster::isConnected() const
{
    return nats->connected;
}

ClusterFigures Cluster::figures() const
{
    return { .connected = nats->connected,
             .ownershipReady = nats->ready,
             .subscriptions = nats->subscriptionCount,
             .claimsHeld = claims->held(),
             .publishes = publishes,
             .publishFailures = publishFailures,
             .received = nats->received,
             .ownershipRefusals = claims->refusals(),
             .reconnects = nats->reconnects,
             .unsignedDropped = nats->unsignedDropped,
             .replaysDropped = nats->replaysDropped };
}
} // namespace orra::relay
