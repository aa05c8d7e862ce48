// SPDX-License-Identifier: AGPL-3.0-or-later
#include "core/ClientLimits.h"

#include <algorithm>
#include <utility>

namespace orra::relay
{
std::string clientKey (const boost::asio::ip::address& address)
{
    if (address.is_v4())
        return address.to_string();

    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4 (boost::asio::ip::v4_mapped, v6).to_string();

    auto bytes = v6.to_bytes();
    std::fill (bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6 (bytes).to_string() + "/64";
}

std::string senderKey (const boost::asio::ip::address& address)
{
    const auto v4 = address.is_v4() ? std::optional (address.to_v4())
                    : address.to_v6().is_v4_mapped()
                        ? std::optional (boost::asio::ip::make_address_v4 (boost::asio::ip::v4_mapped, address.to_v6()))
                        : std::nullopt;
    if (! v4)
        return clientKey (address);

    auto bytes = v4->to_bytes();
    bytes[3] = 0;
    return boost::asio::ip::address_v4 (bytes).to_string() + "/24";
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
ConnectionLimiter::ConnectionLimiter (std::size_t perClientLimit, std::size_t totalLimit)
    : perClient (perClientLimit), total (totalLimit)
{
}

const char* ConnectionLimiter::toString (Verdict verdict)
{
    switch (verdict)
    {
        case Verdict::accepted:    return "accepted";
        case Verdict::clientLimit: return "address_limit";
        case Verdict::totalLimit:  return "total_limit";
    }
    return "unknown";
}

ConnectionLimiter::Slot ConnectionLimiter::tryOpen (const std::string& client, Verdict& verdict, bool perClientLimitApplies)
{
    const std::scoped_lock guard (lock);
    if (open >= total)
    {
        verdict = Verdict::totalLimit;
        return {};
    }

    auto& count = perClientOpen[client];
    if (count >= perClient && perClientLimitApplies)
    {
        verdict = Verdict::clientLimit;
        return {};
    }

    ++count;
    ++open;
    verdict = Verdict::accepted;
    return Slot (*this, client);
}

std::size_t ConnectionLimiter::openConnections() const
{
    const std::scoped_lock guard (lock);
    return open;
}

ConnectionLimiter::Slot::Slot (ConnectionLimiter& owner, std::string clientToCount)
    : limiter (&owner), client (std::move (clientToCount))
{
}

ConnectionLimiter::Slot::Slot (Slot&& other) noexcept
    : limiter (std::exchange (other.limiter, nullptr)), client (std::move (other.client))
{
}

ConnectionLimiter::Slot& ConnectionLimiter::Slot::operator= (Slot&& other) noexcept
{
    if (this != &other)
    {
        giveBack();
        limiter = std::exchange (other.limiter, nullptr);
        client = std::move (other.client);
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

    const std::scoped_lock guard (limiter->lock);
    --limiter->open;
    if (const auto found = limiter->perClientOpen.find (client); found != limiter->perClientOpen.end() && --found->second == 0)
        limiter->perClientOpen.erase (found);

    limiter = nullptr;
}

//==============================================================================
RateLimiter::RateLimiter (double rateToUse, double burstToUse) : rate (rateToUse), burst (std::max (1.0, burstToUse))
{
}

double RateLimiter::refilled (const Bucket& bucket, Clock::time_point now) const
{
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

    if (bucket.tokens < 1.0)
        return false;

    bucket.tokens -= 1.0;
    return true;
}

void RateLimiter::forgetRested (Clock::time_point now)
{
    const std::scoped_lock guard (lock);
    std::erase_if (buckets, [&] (const auto& entry) { return refilled (entry.second, now) >= burst; });
}

std::size_t RateLimiter::trackedClients() const
{
    const std::scoped_lock guard (lock);
    return buckets.size();
}
} // namespace orra::relay
