// SPDX-License-Identifier: AGPL-3.0-or-later
#include "cluster/Claims.h"

#include "core/ClientLimits.h"

#include <algorithm>

namespace orra::relay
{
Claims::Claims (Settings settingsToUse, OwnershipStore& storeToUse, LogSink logToUse)
    : settings (settingsToUse), store (storeToUse), log (std::move (logToUse))
{
}

Claims::~Claims()
{
    *self = nullptr;
}

Claims::Admission Claims::admit (const std::string& room, Clock::time_point now, const boost::asio::ip::address& source)
{
    auto found = claims.find (room);
    if (found == claims.end())
    {
        // Each new room costs a round trip to the store: bounded like rooms,
        // in all and per sender network.
        auto network = networkKey (senderKey (source));
        if (claims.size() >= settings.maxClaims)
            return Admission::roomLimit;
        if (const auto charged = claimsPerNetwork.find (network);
            charged != claimsPerNetwork.end() && charged->second >= settings.maxClaimsPerNetwork)
            return Admission::roomLimit;

        ++claimsPerNetwork[network];
        found = claims.emplace (room, Claim { .firstAsked = now, .lastPacket = now, .source = source, .chargedTo = std::move (network) }).first;
        if (store.isAvailable())
            ask (room, found->second, now);
        else
            found->second.state = State::unverified; // nobody to wait for
    }

    auto& claim = found->second;
    if (claim.state == State::ours && source != claim.holder)
    {
        ++ownershipRefusals;
        return Admission::notOwner;
    }
    claim.lastPacket = now;
    claim.source = source;

    switch (claim.state)
    {
        case State::ours:
            return Admission::admit;
        case State::unverified:
            if (now - claim.lastAsked >= settings.retryAfter && store.isAvailable())
                ask (room, claim, now);
            return Admission::admit;
        case State::pending:
            if (now - claim.firstAsked < settings.holdLimit)
                return Admission::claimPending;
            settle (room, claim, State::unverified); // the store is too slow: serve the room meanwhile
            return Admission::admit;
        case State::theirs:
            if (now - claim.lastAsked >= settings.theirsRetryAfter)
                ask (room, claim, now);
            ++ownershipRefusals;
            return Admission::notOwner;
    }
    return Admission::notOwner;
}

void Claims::ask (const std::string& room, Claim& claim, Clock::time_point now)
{
    if (claim.asking)
        return;

    claim.asking = true;
    claim.lastAsked = now;
    const auto held = claim.state == State::ours ? claim.revision : 0;
    const OwnershipStore::Source source { claim.source.to_string(), std::chrono::duration_cast<std::chrono::milliseconds> (now - claim.lastPacket) };
    store.claim (room, held, source, [weak = std::weak_ptr<Claims*> (self), room, askedFor = claim.source] (OwnershipStore::Result result)
    {
        if (const auto alive = weak.lock(); alive != nullptr && *alive != nullptr)
            (*alive)->answered (room, result, askedFor);
    });
}

void Claims::answered (const std::string& room, OwnershipStore::Result result, const boost::asio::ip::address& askedFor)
{
    const auto found = claims.find (room);
    if (found == claims.end())
        return; // forgotten meanwhile: whatever waited for it was settled then

    auto& claim = found->second;
    claim.asking = false;

    switch (result.answer)
    {
        case OwnershipStore::Answer::ours:
            claim.revision = result.revision;
            claim.holder = askedFor;
            settle (room, claim, State::ours);
            break;
        case OwnershipStore::Answer::theirs:
            if (claim.state == State::ours && log)
                log ("cluster: room " + room + " was taken by another node");
            settle (room, claim, State::theirs);
            break;
        case OwnershipStore::Answer::unavailable:
            // An answer the store could not give keeps what the node knew: a
            // room of ours stays ours, and one another node holds stays
            // theirs (a store made slow or unreachable must not hand a local
            // source a room it was refused). Only a new room's wait ends.
            if (claim.state == State::pending)
                settle (room, claim, State::unverified);
            break;
    }
}

void Claims::settle (const std::string& room, Claim& claim, State state)
{
    const bool wasWaiting = claim.state == State::pending;
    claim.state = state;
    if (wasWaiting && settled)
        settled (room, state != State::theirs);
}

void Claims::sweep (Clock::time_point now)
{
    for (auto it = claims.begin(); it != claims.end();)
    {
        auto& [room, claim] = *it;
        const auto quiet = now - claim.lastPacket;
        const bool keptForItsSource = claim.state == State::ours && quiet < settings.ownerLease && kept && kept (room);
        if (quiet >= settings.ownerTimeout && ! keptForItsSource)
        {
            // Silent: a claim of ours lapses in the store by itself.
            if (claim.state == State::pending && settled)
                settled (room, false);
            it = forget (it);
            continue;
        }

        if (claim.state == State::pending && now - claim.firstAsked >= settings.holdLimit)
            settle (room, claim, State::unverified); // the store is too slow: serve the room meanwhile
        else if (claim.state == State::ours && now - claim.lastAsked >= settings.ownerTimeout / 3)
            ask (room, claim, now);
        ++it;
    }
}

std::unordered_map<std::string, Claims::Claim>::iterator Claims::forget (std::unordered_map<std::string, Claim>::iterator claim)
{
    if (const auto charged = claimsPerNetwork.find (claim->second.chargedTo); charged != claimsPerNetwork.end() && --charged->second == 0)
        claimsPerNetwork.erase (charged);
    return claims.erase (claim);
}

std::size_t Claims::held() const
{
    return static_cast<std::size_t> (std::count_if (claims.begin(), claims.end(), [] (const auto& entry)
                                                    { return entry.second.state == State::ours; }));
}
} // namespace orra::relay
