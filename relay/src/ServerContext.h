#pragma once

#include "Metrics.h"
#include "RelayConfig.h"
#include "RoomRegistry.h"

namespace orra::relay
{
// What every session needs; owned by RelayServer, used on its I/O thread.
struct ServerContext
{
    const RelayConfig& config;
    Metrics& metrics;
    RoomRegistry& registry;
};
} // namespace orra::relay
