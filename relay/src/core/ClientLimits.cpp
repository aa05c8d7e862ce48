// SPDX-License-Identifier: AGPL-3.0-or-later
#include "core/ClientLimits.h"

#include <algorithm>
#include <utility>

namespace orra::relay
{
namespace
{
// The IPv4 address an address stands for: itself, a v4-mapped one, or the
// one a 6to4 (2002::/16) or Teredo (2001::/32, the client's address
// inverted in the last four bytes) address carries.
std::optional<boost::asio::ip::address_v4> asIPv4 (const boost::asio::ip::address& address)
{
    if (address.is_v4())
        return address.to_v4();

    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4 (boost::asio::ip::v4_mapped, v6);

    const auto bytes = v6.to_bytes();
    if (bytes[0] == 0x20 && bytes[1] == 0x02)
        return boost::asio::ip::address_v4 ({ bytes[2], bytes[3], bytes[4], bytes[5] });
    if (bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0 && bytes[3] == 0)
        return boost::asio::ip::address_v4 ({ static_cast<unsigned char> (~bytes[12]), static_cast<unsigned char> (~bytes[13]),
                                              static_cast<unsigned char> (~bytes[14]), static_cast<unsigned char> (~bytes[15]) });
    return std::nullopt;
}

std::string v6Prefix (boost::asio::ip::address_v6 address, std::size_t bits)
{
    auto bytes = address.to_bytes();
    // Whole bytes are cleared, so bits must be a multiple of 8 and at most 128. With 64,
    // 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::/64. Rebuilding from the bytes also leaves out a
    // scope id.
    std::fill (bytes.begin() + static_cast<std::ptrdiff_t> (bits / 8), bytes.end(), 0);
    return boost::asio::ip::address_v6 (bytes).to_string() + "/" + std::to_string (bits);
}

std::string v4Network (boost::asio::ip::address_v4 address)
{
    auto bytes = address.to_bytes();
    bytes[3] = 0;
    return boost::asio::ip::address_v4 (bytes).to_string() + "/24";
}
} // namespace

std::string clientKey (const boost::asio::ip::address& address)
{
    if (const auto v4 = asIPv4 (address))
        return v4->to_string();
    return v6Prefix (address.to_v6(), 64);
}

std::string unnamedClientBehind (const std::string& proxyKey)
{
    // The text is no address, so networkKey returns it whole and these clients count as a network
    // of their own.
    return "unnamed-via-" + proxyKey;
}

std::string senderKey (const boost::asio::ip::address& address)
{
    if (const auto v4 = asIPv4 (address))
        return v4Network (*v4);
    return clientKey (address);
}

std::string networkKey (const std::string& client)
{
    boost::system::error_code error;
    // clientKey writes a native IPv6 client as a /64, and make_address takes no suffix, so it is
    // cut off first: 2001:db8:1:2::/64 is read as 2001:db8:1:2:: and widened to 2001:db8:1::/48.
    const auto address = boost::asio::ip::make_address (client.substr (0, client.find ('/')), error);
    if (error)
        return client; // not an address (a test's name, say): its own network
    if (address.is_v4())
        return v4Network (address.to_v4());
    return v6Prefix (address.to_v6(), 48);
}

std::size_t shareOfOneNetwork (std::size_t limit, double share)
{
    // Rounded down, but not below one: a limit of 10 at 0.25 gives 2, and a limit of 2 gives 1.
    return std::max<std::size_t> (1, static_cast<std::size_t> (static_cast<double> (limit) * share));
}

std::optional<std::string> forwardedClient (std::string_view forwardedFor)
{
    const auto comma = forwardedFor.rfind (',');
    auto last = comma == std::string_view::npos ? forwardedFor : forwardedFor.substr (comma + 1);
    while (! last.empty() && (last.front() == ' ' || last.front() == '\t'))
        last.remove_prefix (1);
    while (! last.empty() && (last.back() == ' ' || last.back() == '\t'))
        last.remove_suffix (1);

    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address (std::string (last), error);
    if (error)
        return std::nullopt;
    return clientKey (address);
}

//==============================================================================
ConnectionLimiter::ConnectionLimiter (std::size_t perClientLimit, std::size_t totalLimit, std::size_t perNetworkLimit)
    : perClient (perClientLimit), total (totalLimit), perNetwork (perNetworkLimit)
{
}

const char* ConnectionLimiter::toString (Verdict verdict)
{
    switch (verdict)
    {
        case Verdict::accepted:    return "accepted";
        case Verdict::clientLimit: return "address_limit";
        case Verdict::networkLimit: return "network_limit";
        case Verdict::totalLimit:  return "total_limit";
    }
    return "unknown";
}

// Reads the maps without locking, as tryOpen and moveTo already hold the lock. A key without an
// entry has nothing open. The client's limit is looked at first, so it is the verdict when both
// are reached.
ConnectionLimiter::Verdict ConnectionLimiter::roomFor (const std::string& client, const std::string& network) const
{
    if (const auto found = perClientOpen.find (client); found != perClientOpen.end() && found->second >= perClient)
        return Verdict::clientLimit;
    if (const auto found = perNetworkOpen.find (network); found != perNetworkOpen.end() && found->second >= perNetwork)
        return Verdict::networkLimit;
    return Verdict::accepted;
}

// Call with the lock held. Closing erases a key that falls to zero, so the maps hold just the
// clients and networks with open connections.
void ConnectionLimiter::count (const std::string& client, const std::string& network, bool opened)
{
    for (const auto& [counts, key] : { std::pair { &perClientOpen, &client }, std::pair { &perNetworkOpen, &network } })
        if (opened)
            ++(*counts)[*key];
        else if (const auto found = counts->find (*key); found != counts->end() && --found->second == 0)
            counts->erase (found);
}

ConnectionLimiter::Slot ConnectionLimiter::tryOpen (const std::string& client, Verdict& verdict, bool perClientLimitApplies)
{
    const std::scoped_lock guard (lock);
    if (open >= total)
    {
        verdict = Verdict::totalLimit;
        return {};
    }

    auto network = networkKey (client);
    // Without the per-client limit the network's is skipped too and only total holds, but the
    // connection is still counted under both keys.
    verdict = perClientLimitApplies ? roomFor (client, network) : Verdict::accepted;
    if (verdict != Verdict::accepted)
        return {};

    count (client, network, true);
    ++open;
    return Slot (*this, client, std::move (network));
}

// Counts an open connection under another client in one locked step; open does not change, so
// total is not checked. A refused move leaves the slot counted where it was, and an empty slot
// returns false without setting verdict.
bool ConnectionLimiter::Slot::moveTo (const std::string& newClient, Verdict& verdict)
{
    if (limiter == nullptr)
        return false;

    const std::scoped_lock guard (limiter->lock);
    auto newNetwork = networkKey (newClient);
    verdict = limiter->roomFor (newClient, newNetwork);
    if (verdict != Verdict::accepted)
        return false;

    limiter->count (client, network, false);
    limiter->count (newClient, newNetwork, true);
    client = newClient;
    network = std::move (newNetwork);
    return true;
}

std::size_t ConnectionLimiter::openConnections() const
{
    const std::scoped_lock guard (lock);
    return open;
}

ConnectionLimiter::Slot::Slot (ConnectionLimiter& owner, std::string clientToCount, std::string networkToCount)
    : limiter (&owner), client (std::move (clientToCount)), network (std::move (networkToCount))
{
}

ConnectionLimiter::Slot::Slot (Slot&& other) noexcept
    : limiter (std::exchange (other.limiter, nullptr)), client (std::move (other.client)), network (std::move (other.network))
{
}

ConnectionLimiter::Slot& ConnectionLimiter::Slot::operator= (Slot&& other) noexcept
{
    if (this != &other)
    {
        // This slot's own connection must be given back before its keys are overwritten. The check
        // above keeps self-assignment from giving up a connection still in use.
        giveBack();
        limiter = std::exchange (other.limiter, nullptr);
        client = std::move (other.client);
        network = std::move (other.network);
    }
    return *this;
}

ConnectionLimiter::Slot::~Slot()
{
    giveBack();
}

void ConnectionLimiter::Slot::giveBack()
{
    if (limiter == nullptr)
        return;

    // The slot holds a bare pointer to its limiter, so the limiter must outlive its slots.
    const std::scoped_lock guard (limiter->lock);
    --limiter->open;
    limiter->count (client, network, false);

    // An empty slot gives nothing back, so the counts fall once however often this is called.
    limiter = nullptr;
}

//==============================================================================
RateLimiter::RateLimiter (double rateToUse, double burstToUse) : rate (rateToUse), burst (std::max (1.0, burstToUse))
{
}

double RateLimiter::refilled (const Bucket& bucket, Clock::time_point now) const
{
    // At rate 2 and burst 5, one token becomes 4 after 1.5 seconds and 5, not 7, after 3. A now
    // earlier than updated counts as no time passed, rather than taking tokens away.
    const auto seconds = std::chrono::duration<double> (now - bucket.updated).count();
    return std::min (burst, bucket.tokens + std::max (0.0, seconds) * rate);
}

bool RateLimiter::allow (const std::string& client, Clock::time_point now)
{
    const std::scoped_lock guard (lock);
    const auto [found, isNew] = buckets.try_emplace (client, Bucket { burst, now });
    auto& bucket = found->second;
    bucket.tokens = refilled (bucket, now);
    bucket.updated = now;

    // A refused call costs nothing, and the part of a token gained so far is already stored, so
    // asking often does not slow the refill.
    if (bucket.tokens < 1.0)
        return false;

    bucket.tokens -= 1.0;
    return true;
}

void RateLimiter::forgetRested (Clock::time_point now)
{
    const std::scoped_lock guard (lock);
    // A full bucket is just what allow gives a new client, so dropping it changes no answer and
    // keeps the map from holding clients that have gone quiet.
    std::erase_if (buckets, [&] (const auto& entry) { return refilled (entry.second, now) >= burst; });
}

std::size_t RateLimiter::trackedClients() const
{
    const std::scoped_lock guard (lock);
    return buckets.size();
}
} // namespace orra::relay
