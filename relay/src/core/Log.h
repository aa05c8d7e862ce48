// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <functional>
#include <string>

namespace orra::relay
{
// Where the relay's log lines go: one line per event, never one per packet.
using LogSink = std::function<void (const std::string& line)>;

enum class LogFormat
{
    automatic, // journal when systemd's journal takes stderr, else text
    text,      // "2026-12-16T20:45:23Z line"
    journal,   // the line alone: the journal stamps it
    json,      // {"time":"2026-12-16T20:45:23Z","message":"line"}
};

// Lines to stderr, flushed each time.
LogSink standardErrorLog (LogFormat format = LogFormat::text);

// The line as the format writes it, without its newline (what standardErrorLog prints).
std::string formatLogLine (LogFormat format, const std::string& line);
} // namespace orra::relay
