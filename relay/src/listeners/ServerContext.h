// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "cluster/Cluster.h"
#include "core/ClientLimits.h"
#include "rooms/RoomDirectory.h"
#include "core/Metrics.h"
#include "core/RelayConfig.h"

#include <boost/asio/io_context.hpp>

#include <atomic>

namespace orra::relay
{
enum class HttpRole
{
    listeners, // the public port: the page, its files, WebSocket joins
    admin,     // metrics and health, never upgraded
};

// What every session needs; owned by RelayServer. The rooms, and the
// metrics other than Metrics' shared counters, belong to the control loop:
// sessions on other loops reach them through it.
struct ServerContext
{
    const RelayConfig& config;
    Metrics& metrics;
    RoomDirectory& rooms;
    boost::asio::io_context& control;
    RateLimiter& joinLimiter;          // page loads and WebSocket joins per client
    const ConnectionLimiter& connections; // the public port's, for the metrics
    const Cluster* cluster = nullptr;     // when the node is in one
    std::atomic<bool> stopping { false }; // shutting down: set on the control loop, read on any
    std::string adminToken;               // when set, /metrics wants it as a bearer token
};
} // namespace orra::relay
