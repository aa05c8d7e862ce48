#pragma once

#include <functional>
#include <string>

namespace orra::relay
{
// Where the relay's log lines go: one line per event, never one per packet.
using LogSink = std::function<void (const std::string& line)>;

LogSink standardErrorLog();
} // namespace orra::relay
