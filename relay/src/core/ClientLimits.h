// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <unordered_map>

namespace orra::relay
{
// The name a client is counted under: its IPv4 address, or the /64 network
// of an IPv6 one (one subscriber usually holds a whole /64). An IPv6 address
// that carries an IPv4 one (mapped, 6to4, Teredo) counts as that IPv4 address.
std::string clientKey (const boost::asio::ip::address& address);

// The one client that every connection a trusted proxy sends without naming
// its client (a PROXY header that is LOCAL, UNKNOWN or a Unix socket's)
// counts as: it is no address, and so a network of its own too.
std::string unnamedClientBehind (const std::string& proxyKey);

// The wider network a client key belongs to: an IPv4 /24, or an IPv6 /48 (a
// site, which holds 65,536 /64s). No one network may take more than a share
// of a limit meant for everyone (RelayConfig::maxShareOfOneNetwork).
std::string networkKey (const std::string& clientKey);

// How much of a limit one network may hold: the share, at least one.
std::size_t shareOfOneNetwork (std::size_t limit, double share);

// The network a sender's rooms are counted under: an IPv4 /24, an IPv6 /64.
// One host's neighbours share a budget, so that a rented block of addresses
// cannot take rooms as if it were many senders.
std::string senderKey (const boost::asio::ip::address& address);

// The client a trusted load balancer forwarded: the last entry of its
// X-Forwarded-For (the one it added itself); nullopt when there is none or it
// is not an address.
std::optional<std::string> forwardedClient (std::string_view forwardedFor);

// Open connections per client and in all. A Slot holds one place and gives it
// back when destroyed; the limiter must outlive every slot. Thread-safe:
// connections are accepted on one event loop and end on any.
class ConnectionLimiter
{
public:
    ConnectionLimiter (std::size_t perClient, std::size_t total, std::size_t perNetwork = SIZE_MAX);

    enum class Verdict
    {
        accepted,
        clientLimit,
        networkLimit,
        totalLimit,
    };

    class Slot
    {
    public:
        Slot() = default;
        Slot (Slot&& other) noexcept;
        Slot& operator= (Slot&& other) noexcept;
        Slot (const Slot&) = delete;
        Slot& operator= (const Slot&) = delete;
        ~Slot();

        explicit operator bool() const { return limiter != nullptr; }

        // Counts the place as another client's from now on (a proxy's
        // connection once its header names the client), within that
        // client's and its network's limits. False, and the slot unchanged,
        // when they are full.
        bool moveTo (const std::string& newClient, Verdict& verdict);

    private:
        friend class ConnectionLimiter;
        Slot (ConnectionLimiter& owner, std::string clientToCount, std::string networkToCount);
        void giveBack();

        ConnectionLimiter* limiter = nullptr;
        std::string client;
        std::string network;
    };

    static const char* toString (Verdict verdict);

    // An empty slot, and why, when the client, its network or the server is
    // at its limit. A trusted load balancer carries many clients: only the
    // total applies.
    Slot tryOpen (const std::string& client, Verdict& verdict, bool perClientLimitApplies = true);

    std::size_t openConnections() const;

private:
    // Both under the lock.
    Verdict roomFor (const std::string& client, const std::string& network) const;
    void count (const std::string& client, const std::string& network, bool opened);

    const std::size_t perClient;
    const std::size_t total;
    const std::size_t perNetwork;
    mutable std::mutex lock;
    std::size_t open = 0;
    std::unordered_map<std::string, std::size_t> perClientOpen;
    std::unordered_map<std::string, std::size_t> perNetworkOpen;
};

// A token bucket per client: `rate` tokens a second, at most `burst` saved up.
// Thread-safe: every event loop asks it.
class RateLimiter
{
public:
    using Clock = std::chrono::steady_clock;

    RateLimiter (double rate, double burst);

    // Takes a token if the client has one.
    bool allow (const std::string& client, Clock::time_point now);

    // Clients whose bucket has filled up again are the same as new ones.
    void forgetRested (Clock::time_point now);

    std::size_t trackedClients() const;

private:
    struct Bucket
    {
        double tokens = 0;
        Clock::time_point updated;
    };

    double refilled (const Bucket& bucket, Clock::time_point now) const;

    const double rate;
    const double burst;
    mutable std::mutex lock;
    std::unordered_map<std::string, Bucket> buckets;
};
} // namespace orra::relay
