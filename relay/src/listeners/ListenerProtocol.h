// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Every text message the relay sends a listener, built in one place. After
// the WebSocket opens a listener gets the room's hello and then the tier it
// is on; the hello again whenever the stream starts, stops or changes rate;
// a tier message whenever its tier changes; an error when it asked for
// something the relay will not do. Binary messages carry the stream: the
// source's packets, or Opus frame messages, back to back.

#include "core/Types.h"
#include "tiers/Tiers.h"

#include <array>
#include <string>
#include <string_view>

namespace orra::relay::listenerProtocol
{
// What a hello says of the room's stream.
struct StreamState
{
    std::string_view room; // [a-z0-9_-]: needs no JSON escaping
    int sampleRate = 0;    // 0 before the first packet
    bool live = false;
    std::array<bool, tierCount> tierAvailable { true, true, true };
};

// {"type":"hello","room":...,"sampleRate":...,"channels":2,"framesPerPacket":256,"live":...,"tiers":[...]}
std::string hello (const StreamState& stream);

// {"type":"tier","tier":...} with the Opus tiers' codec fields, and why the
// relay chose it when it did ("encoder_failed", "tier_unavailable").
std::string tier (Tier tier, std::string_view reason = {});

enum class Error
{
    unknownTier,        // the name asked for is not a tier (it is not echoed: it is the client's text)
    tooManyTierChanges, // faster than a person changes tiers
};

// {"type":"error","reason":...,"message":...}: made once, shared by every listener.
const SharedText& error (Error error);
} // namespace orra::relay::listenerProtocol
