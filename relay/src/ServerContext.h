#pragma once

#include "ClientLimits.h"
#include "Metrics.h"
#include "RelayConfig.h"
#include "RoomRegistry.h"

namespace orra::relay
{
enum class HttpRole
{
    listeners, // the public port: the page, its files, WebSocket joins
    admin,     // metrics and health, never upgraded
};

// What every session needs; owned by RelayServer, used on its I/O thread.
struct ServerContext
{
    const RelayConfig& config;
    Metrics& metrics;
    RoomRegistry& registry;
    RateLimiter& joinLimiter;          // page loads and WebSocket joins per client
    const ConnectionLimiter& connections; // the public port's, for the metrics
};
} // namespace orra::relay
