// SPDX-License-Identifier: AGPL-3.0-or-later
#include "Cluster.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nats/nats.h>

#include <thread>

namespace orra::relay
{
namespace asio = boost::asio;

namespace
{
// Decides which relay node serves a room and carries room packets between nodes over NATS. The
// control loop owns the table of claims: admit() answers each packet from it at once, while ask()
// sends the slow bucket call to the worker thread and onClaimResult() brings the answer back.
// publish() sends packets out; those of subscribed rooms arrive on the NATS library's threads and
// are posted to the control loop. sweep() has to run regularly to refresh held claims and drop
// silent rooms. While the bucket cannot be asked, rooms without an answer are served locally as
// unverified.
constexpr const char* bucketName = "orra-quelto-rooms";
const std::string subjectPrefix = "orra-quelto.room.";

// One subject per room, so a subscription brings that room's packets only. NATS gives '.', '*' and
// '>' a meaning in subjects; the room code alphabet of isValidRoomCode() has none of them.
std::string subjectOf (const std::string& room) { return subjectPrefix + room; }

// The library keeps its last error per thread, so call this on the thread whose call failed,
// before another NATS call.
std::string describe (natsStatus status)
{
    const char* last = nats_GetLastError (nullptr);
    return std::string (natsStatus_GetText (status)) + (last != nullptr && *last != '\0' ? std::string (" (") + last + ")" : "");
}
} // namespace

//==============================================================================
// The NATS side: the connection, the ownership bucket and the subscriptions.
// Calls that wait on the network run on `worker`, never on the control loop.
struct Cluster::Nats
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
        // If no server answers at first, the library goes on trying in the background and reports
        // success through onReconnected(), which then sets connected.
        natsOptions_SetRetryOnFailedConnect (options, true, &Nats::onReconnected, this);

        const auto status = natsConnection_Connect (&connection, options);
        if (status == NATS_OK)
            connected = true;
        else if (status != NATS_NOT_YET_CONNECTED)
            owner.log ("cluster: cannot use " + std::to_string (owner.config.servers.size()) + " NATS server(s): "
                       + describe (status));
        else
            owner.log ("cluster: no NATS server answers yet; rooms fed here are served here meanwhile");

        // Started last, when the connection and the other members are set up. The bucket is opened
        // on the worker so that the constructor does not wait for JetStream.
        thread = std::thread ([this] { worker.run(); });
        asio::post (worker, [this] { openBucket(); });
    }

    ~Nats()
    {
        // The timer and the subscriptions belong to the worker thread, so they are taken down
        // there. Subscriptions go before the connection they were made on.
        asio::post (worker, [this]
        {
            bucketRetry.cancel();
            for (auto& [room, subscription] : subscriptions)
                natsSubscription_Destroy (subscription);
            subscriptions.clear();
        });
        // Without its work guard the worker's run() can return once nothing is left to do. The
        // join must come before the handles below are destroyed, because queued claims may still
        // use them.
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
        // Waits for the library's threads, and with them every callback.
        nats_CloseAndWait (2000);
    }

    // The bucket may not exist yet, and a new cluster elects its JetStream
    // leader a few seconds after it starts: keep trying.
    void openBucket()
    {
        if (connection == nullptr)
            return;

        if (js == nullptr)
        {
            jsOptions jsOptionsToUse;
            jsOptions_Init (&jsOptionsToUse);
            jsOptionsToUse.Wait = 1000; // a claim waits no longer for the bucket
            natsConnection_JetStream (&js, connection, &jsOptionsToUse);
        }

        // A handle is left over when bucketLost() asked for a reopening. No claim can be using it,
        // since claims run on this same thread.
        if (kv != nullptr)
            kvStore_Destroy (kv);
        kv = nullptr;

        // Opens the bucket if another node has made it already, and creates it only when that
        // fails.
        auto status = js_KeyValue (&kv, js, bucketName);
        if (status != NATS_OK)
        {
            kvConfig config;
            kvConfig_Init (&config);
            config.Bucket = bucketName;
            config.Description = "Which relay node owns each room";
            // Only the latest holder of a room matters. The lifetime set next is four thirds of
            // the owner timeout: 3000 ms becomes 4000 ms, or 4,000,000,000 ns.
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
        // Logged once per outage, not on each retry; a successful opening arms the message again.
        if (! bucketTroubleLogged)
        {
            bucketTroubleLogged = true;
            owner.log ("cluster: the room ownership bucket is not available (" + describe (status) + "); retrying");
        }
        reopenBucketSoon();
    }

    void reopenBucketSoon()
    {
        // One retry at a time: a second call while the timer runs would cancel the pending wait
        // and start another.
        if (reopening)
            return;

        reopening = true;
        bucketRetry.expires_after (std::chrono::milliseconds (500));
        bucketRetry.async_wait ([this] (const boost::system::error_code& error)
        {
            reopening = false;
            // A cancelled wait arrives with an error and must not open the bucket again.
            if (! error)
                openBucket();
        });
    }

    // The bucket stopped answering while connected: every NATS server may
    // have restarted and taken it with them. Make it again.
    ClaimState bucketLost()
    {
        // The exchange lets only the first failing claim log and schedule a reopening. While
        // disconnected, ready stays as it is: the lost connection explains the failure, and the
        // bucket may still be there afterwards.
        if (connected && ready.exchange (false))
        {
            owner.log ("cluster: the room ownership bucket stopped answering; reopening it");
            reopenBucketSoon();
        }
        return ClaimState::unverified;
    }

    // revision is what the next update must match. It stays 0 unless the state is ours, and 0
    // makes claim() create the entry instead of updating it.
    struct ClaimAnswer
    {
        ClaimState state;
        std::uint64_t revision = 0;
    };

    // Takes the room if nobody holds it, or keeps it if this node does.
    ClaimAnswer claim (const std::string& room, std::uint64_t heldRevision)
    {
        // Answers without touching the network, so rooms are not held up by a bucket known to be
        // away.
        if (kv == nullptr || ! connected || ! ready)
            return { ClaimState::unverified };

        const auto& node = owner.config.nodeName;
        const auto size = static_cast<int> (node.size());
        std::uint64_t revision = 0;

        // The second attempt uses what the first one learned. Say this node holds revision 7 and
        // its refresh was stored as 8, but the answer was lost: updating from 7 fails, the read
        // shows this node's name at 8, and updating from 8 succeeds.
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            // Both writes are conditional: create fails if the room has a holder, update fails if
            // the revision has moved on. That keeps two nodes from both taking a room.
            const auto written = heldRevision != 0 ? kvStore_Update (&revision, kv, room.c_str(), node.data(), size, heldRevision)
                                                   : kvStore_Create (&revision, kv, room.c_str(), node.data(), size);
            if (written == NATS_OK)
                return { ClaimState::ours, revision };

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

            // The value has no terminating zero, so its length is passed along, and it is copied
            // before the entry is destroyed.
            const std::string holder (static_cast<const char*> (kvEntry_Value (entry)), static_cast<std::size_t> (kvEntry_ValueLen (entry)));
            const auto entryRevision = kvEntry_Revision (entry);
            kvEntry_Destroy (entry);

            // Holders are told apart by name alone, so every node in the cluster needs its own
            // nodeName.
            if (holder != node)
                return { ClaimState::theirs };

            heldRevision = entryRevision; // ours already (a claim whose answer was lost)
        }
        return { bucketLost() };
    }

    // Runs on the worker and may be repeated: asking for the state a room already has changes
    // nothing. A failed subscription is logged and not retried until the next call. The pending
    // limit of 400 packets is 102,400 frames, about 2.1 s at 48 kHz; its byte limit allows 2200
    // bytes for each.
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
        // A copy of the size that figures() can read from another thread without touching the map.
        subscriptionCount = subscriptions.size();
    }

    // Runs on a library thread. The bytes are copied because the message is destroyed here, and
    // onPacket is called from the control loop only. The posted handler refers to the Cluster,
    // which must outlive it.
    static void onMessage (natsConnection*, natsSubscription*, natsMsg* message, void* closure)
    {
        auto& self = *static_cast<Nats*> (closure);
        const auto* data = reinterpret_cast<const std::uint8_t*> (natsMsg_GetData (message));
        auto bytes = std::make_shared<const std::vector<std::uint8_t>> (data, data + natsMsg_GetDataLength (message));
        natsMsg_Destroy (message);
        ++self.received;
        asio::post (self.owner.control, [&owner = self.owner, bytes = std::move (bytes)] { owner.onPacket (bytes); });
    }

    // Also on a library thread. log is called from here, from the worker and from the control
    // loop, so the sink must accept calls from several threads.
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
        // Only a change from disconnected counts. A first connection that came late is therefore
        // counted in reconnects too.
        if (! self.connected.exchange (true))
        {
            ++self.reconnects;
            self.owner.log (std::string ("cluster: connected to NATS server ") + server);
        }
    }

    Cluster& owner;
    natsOptions* options = nullptr;
    natsConnection* connection = nullptr;
    // js, kv, subscriptions and the two flags below them are used on the worker thread only, until
    // the destructor has joined it; that is why they need no lock.
    jsCtx* js = nullptr;
    kvStore* kv = nullptr;
    std::unordered_map<std::string, natsSubscription*> subscriptions;
    bool bucketTroubleLogged = false;
    bool reopening = false;

    // Atomic because the library's threads, the worker and the control loop share these.
    std::atomic<bool> connected { false };
    std::atomic<bool> closing { false };
    std::atomic<bool> ready { false };
    std::atomic<std::size_t> subscriptionCount { 0 };
    std::atomic<std::uint64_t> received { 0 };
    std::atomic<std::uint64_t> reconnects { 0 };

    // Run by a single thread, so its handlers never overlap. It is declared before the guard and
    // the timer, which are built from it.
    asio::io_context worker { 1 };
    asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard (worker);
    asio::steady_timer bucketRetry { worker };
    std::thread thread;
};

//==============================================================================
Cluster::Cluster (ClusterConfig configToUse, asio::io_context& controlLoop, LogSink logToUse, PacketHandler onPacketToUse)
    : config (std::move (configToUse)), control (controlLoop), log (std::move (logToUse)), onPacket (std::move (onPacketToUse))
{
    // Comes after the other members are set, because the Nats constructor already reads config and
    // calls log.
    nats = std::make_unique<Nats> (*this);
}

// Defined here, where Nats is a complete type and can be deleted.
Cluster::~Cluster() = default;

const char* Cluster::toString (Admission admission)
{
    switch (admission)
    {
        case Admission::admit:           return "admitted";
        case Admission::claimPending:    return "cluster_claim_pending";
        case Admission::notOwner:        return "cluster_not_owner";
        case Admission::roomLimit:       return "room_limit";
        case Admission::senderRoomLimit: return "sender_room_limit";
    }
    return "unknown";
}

Cluster::Admission Cluster::admit (const std::string& room, const std::string& sender, Clock::time_point now)
{
    auto found = claims.find (room);
    if (found == claims.end())
    {
        // Each new room costs a round trip to the bucket: bounded like rooms.
        if (claims.size() >= config.maxRooms)
            return Admission::roomLimit;
        // The room counts against the sender whose packet opened it, even if others feed it later.
        // forget() gives the place back.
        if (claimsPerSender[sender] >= config.maxRoomsPerSender)
            return Admission::senderRoomLimit;

        ++claimsPerSender[sender];
        found = claims.emplace (room, Claim { .sender = sender }).first;
        ask (room, found->second, now);
    }

    auto& claim = found->second;
    // Refused packets count as well, so a room that is still being sent stays in the table and its
    // claim is tried again.
    claim.lastPacket = now;

    switch (claim.state)
    {
        case ClaimState::ours:
            return Admission::admit;
        // Nobody could say who owns the room, so it is served here while the question is repeated
        // at most once per retryClaimAfter.
        case ClaimState::unverified:
            if (now - claim.lastAsked >= retryClaimAfter)
                ask (room, claim, now);
            return Admission::admit;
        case ClaimState::pending:
            return Admission::claimPending;
        case ClaimState::theirs:
            // The other node's claim may have lapsed since, so a refusal is not final.
            if (now - claim.lastAsked >= retryClaimAfter)
                ask (room, claim, now);
            ++ownershipRefusals;
            return Admission::notOwner;
    }
    return Admission::notOwner;
}

void Cluster::ask (const std::string& room, Claim& claim, Clock::time_point now)
{
    // One question per room at a time; packets keep coming while the answer is on its way.
    if (claim.asking)
        return;

    claim.asking = true;
    claim.lastAsked = now;
    // Only a held claim has a revision to update from; in other states 0 asks claim() to create
    // the entry.
    const auto held = claim.state == ClaimState::ours ? claim.revision : 0;
    // The room is captured by value and looked up again on return, because sweep() may have
    // removed the claim by then.
    asio::post (nats->worker, [this, room, held]
    {
        const auto answer = nats->claim (room, held);
        asio::post (control, [this, room, answer] { onClaimResult (room, answer.state, answer.revision); });
    });
}

void Cluster::onClaimResult (const std::string& room, ClaimState state, std::uint64_t revision)
{
    const auto found = claims.find (room);
    if (found == claims.end())
    {
        // Forgotten meanwhile: whatever waited for it is stale.
        if (claimSettled)
            claimSettled (room, false);
        return;
    }

    auto& claim = found->second;
    // Cleared before the early return below, or ask() would turn down every later question for
    // this room.
    claim.asking = false;

    // A refresh the bucket could not take keeps what the node had.
    if (state == ClaimState::unverified && claim.state == ClaimState::ours)
        return;

    if (state == ClaimState::theirs && claim.state == ClaimState::ours)
        log ("cluster: room " + room + " was taken by another node");

    // Read before the state is overwritten: claimSettled hears only of the answer that ends the
    // pending state. Unverified counts as a yes there, as it does in admit().
    const bool settled = claim.state == ClaimState::pending;
    claim.state = state;
    claim.revision = revision;
    if (settled && claimSettled)
        claimSettled (room, state != ClaimState::theirs);
}

void Cluster::publish (const std::string& room, const SharedBytes& datagram)
{
    // Called directly, not through the worker, as publishing waits for no reply. publishes counts
    // packets the library accepted, not packets delivered.
    const auto status = natsConnection_Publish (nats->connection, subjectOf (room).c_str(), datagram->data(),
                                                static_cast<int> (datagram->size()));
    ++(status == NATS_OK ? publishes : publishFailures);
}

void Cluster::listen (const std::string& room, bool listening)
{
    asio::post (nats->worker, [this, room, listening] { nats->subscribe (room, listening); });
}

void Cluster::sweep (Clock::time_point now)
{
    // The iterator moves on inside the body, since erasing a claim invalidates the iterator to it.
    for (auto it = claims.begin(); it != claims.end();)
    {
        auto& claim = it->second;
        if (now - claim.lastPacket >= config.ownerTimeout)
        {
            // Silent: a claim of ours lapses in the bucket by itself.
            const auto gone = it++;
            forget (gone);
            continue;
        }

        // The only place that refreshes a claim already held. With a 3 s timeout a refresh is due
        // 1 s after the last question, while the bucket entry lives for 4 s.
        if (claim.state == ClaimState::ours && now - claim.lastAsked >= config.ownerTimeout / 3)
            ask (it->first, claim, now);
        ++it;
    }
}

void Cluster::forget (std::unordered_map<std::string, Claim>::iterator claim)
{
    // Senders with no rooms left are removed, so the map does not grow with every sender ever
    // seen. This has to precede the erase, which destroys the sender's name.
    if (auto owned = claimsPerSender.find (claim->second.sender); owned != claimsPerSender.end() && --owned->second == 0)
        claimsPerSender.erase (owned);
    claims.erase (claim);
}

bool Cluster::isConnected() const
{
    return nats->connected;
}

ClusterFigures Cluster::figures() const
{
    // Walks the claims without a lock, so call it on the control loop.
    std::size_t held = 0;
    for (const auto& [room, claim] : claims)
        held += claim.state == ClaimState::ours ? 1 : 0;

    return { .connected = nats->connected,
             .ownershipReady = nats->ready,
             .subscriptions = nats->subscriptionCount,
             .claimsHeld = held,
             .publishes = publishes,
             .publishFailures = publishFailures,
             .received = nats->received,
             .ownershipRefusals = ownershipRefusals,
             .reconnects = nats->reconnects };
}
} // namespace orra::relay
