// SPDX-License-Identifier: AGPL-3.0-or-later
#include "core/Log.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace orra::relay
{
namespace
{
std::string utcNow()
{
    const auto now = std::chrono::system_clock::to_time_t (std::chrono::system_clock::now());
    std::tm utc {};
    gmtime_r (&now, &utc);
    char stamp[32];
    std::strftime (stamp, sizeof (stamp), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return stamp;
}

LogFormat resolve (LogFormat format)
{
    // systemd sets JOURNAL_STREAM for a service whose output goes to the journal.
    if (format == LogFormat::automatic)
        return std::getenv ("JOURNAL_STREAM") != nullptr ? LogFormat::journal : LogFormat::text;
    return format;
}
} // namespace

std::string formatLogLine (LogFormat format, const std::string& line)
{
    switch (resolve (format))
    {
        case LogFormat::journal:
            return line;
        case LogFormat::json:
            // Lines may hold text from outside (a path, a NATS error); dump() escapes it.
            return nlohmann::json { { "time", utcNow() }, { "message", line } }.dump (-1, ' ', false,
                                                                                     nlohmann::json::error_handler_t::replace);
        case LogFormat::automatic:
        case LogFormat::text:
            break;
    }
    return utcNow() + " " + line;
}

LogSink standardErrorLog (LogFormat format)
{
    return [format = resolve (format)] (const std::string& line)
    {
        const auto formatted = formatLogLine (format, line);
        std::fprintf (stderr, "%s\n", formatted.c_str());
        std::fflush (stderr);
    };
}
} // namespace orra::relay
