// SPDX-License-Identifier: AGPL-3.0-or-later
#include "listeners/ListenerProtocol.h"

#include <OpusFrame.h>
#include <StreamPacket.h>

namespace orra::relay::listenerProtocol
{
std::string hello (const StreamState& stream)
{
    // The original's bitrate is its samples' (the packets' headers add 2%).
    const auto originalBitrate = static_cast<long long> (stream.sampleRate) * protocol::channelsPerPacket * 32;
    std::string tiers;
    for (const auto tier : allTiers)
    {
        const bool opus = tier != Tier::original;
        tiers += std::string (tiers.empty() ? "" : ",") + "{\"name\":\"" + relay::toString (tier) + "\",\"codec\":\""
                 + (opus ? "opus" : "pcm-f32") + "\",\"bitrate\":"
                 + std::to_string (opus ? static_cast<long long> (tierBitrate (tier)) : originalBitrate)
                 + ",\"available\":" + (stream.tierAvailable[indexOf (tier)] ? "true" : "false") + "}";
    }

    return "{\"type\":\"hello\",\"room\":\"" + std::string (stream.room) + "\",\"sampleRate\":"
           + std::to_string (stream.sampleRate) + ",\"channels\":" + std::to_string (protocol::channelsPerPacket)
           + ",\"framesPerPacket\":" + std::to_string (protocol::framesPerPacket)
           + ",\"live\":" + (stream.live ? "true" : "false") + ",\"tiers\":[" + tiers + "]}";
}

std::string tier (Tier tier, std::string_view reason)
{
    std::string json = std::string ("{\"type\":\"tier\",\"tier\":\"") + relay::toString (tier) + "\"";
    if (tier != Tier::original)
        json += ",\"codec\":\"opus\",\"bitrate\":" + std::to_string (tierBitrate (tier)) + ",\"sampleRate\":"
                + std::to_string (protocol::opusSampleRate) + ",\"frameSamples\":"
                + std::to_string (protocol::opusFrameSamples) + ",\"preSkip\":" + std::to_string (protocol::opusPreSkip);
    if (! reason.empty())
        json += ",\"reason\":\"" + std::string (reason) + "\"";
    return json + "}";
}

const SharedText& error (Error error)
{
    static const SharedText unknownTier = shareText (
        R"({"type":"error","reason":"unknown_tier","message":"unknown tier: the tiers are original, high and low; staying on the current one"})");
    static const SharedText tooManyTierChanges = shareText (
        R"({"type":"error","reason":"too_many_tier_changes","message":"tier changes come too fast: staying on the current one"})");

    switch (error)
    {
        case Error::unknownTier:        return unknownTier;
        case Error::tooManyTierChanges: return tooManyTierChanges;
    }
    return unknownTier;
}
} // namespace orra::relay::listenerProtocol
