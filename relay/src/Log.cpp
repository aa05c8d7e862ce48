/*
 * Provides a log sink that writes each line to standard error behind a UTC timestamp in whole
 * seconds, and flushes it at once so no line waits in a buffer.
 */
#include "Log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace orra::relay
{
LogSink standardErrorLog()
{
    return [] (const std::string& line)
    {
        const auto now = std::chrono::system_clock::to_time_t (std::chrono::system_clock::now());
        std::tm utc {};
        gmtime_r (&now, &utc);
        char stamp[32];
        std::strftime (stamp, sizeof (stamp), "%Y-%m-%dT%H:%M:%SZ", &utc);
        std::fprintf (stderr, "%s %s\n", stamp, line.c_str());
        std::fflush (stderr);
    };
}
} // namespace orra::relay
