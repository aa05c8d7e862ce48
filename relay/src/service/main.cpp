// SPDX-License-Identifier: AGPL-3.0-or-later
#include "service/Options.h"
#include "service/RelayServer.h"
#include "service/Service.h"

#include <sys/resource.h>

#include <stdexcept>
#include <string>

namespace
{
// Every listener holds a descriptor; the usual soft limit of 1024 is far
// below what the relay serves. Returns the limit in force.
rlim_t raiseDescriptorLimit()
{
    rlimit limit {};
    // Zero stands for an unknown limit, and main then leaves out its descriptor warning.
    if (getrlimit (RLIMIT_NOFILE, &limit) != 0)
        return 0;

    if (limit.rlim_cur < limit.rlim_max)
    {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A process may raise its soft limit as far as the hard one without privileges; if the
        // call fails, the old soft limit stays in force and is returned below.
        if (setrlimit (RLIMIT_NOFILE, &raised) == 0)
            return raised.rlim_cur;
    }
    return limit.rlim_cur;
}
} // namespace

int main (int argc, char** argv)
{
    orra::relay::blockServiceSignals(); // before any thread starts: see there
    orra::relay::RelayOptions options;
    {
        orra::relay::RelayCommandLine commandLine;
        try
        {
            options = commandLine.parse (argc, argv);
        }
        catch (const CLI::ParseError& e)
        {
            return commandLine.app.exit (e);
        }
    }

    const auto log = orra::relay::standardErrorLog (options.logFormat);
    const auto descriptors = raiseDescriptorLimit();

    // SIGHUP reads the settings again, from the same flags, environment and file.
    auto settingsNow = [argc, argv]
    {
        orra::relay::RelayCommandLine commandLine;
        try
        {
            return commandLine.parse (argc, argv).config;
        }
        catch (const CLI::ParseError& e)
        {
            throw std::runtime_error (e.what());
        }
    };

    try
    {
        const auto& config = options.config;
        orra::relay::RelayServer server (config, log);
        if (! options.configFile.empty())
            log ("settings from " + options.configFile + " (flags and ORRA_RELAY_* variables take precedence)");
        if (descriptors > 0 && descriptors < config.maxConnections + 64)
            log ("descriptor limit " + std::to_string (descriptors) + " is below --max-connections "
                 + std::to_string (config.maxConnections) + ": new connections will wait when it runs out");
        server.run (true, settingsNow);
    }
    catch (const orra::relay::StartupError& e)
    {
        log (std::string ("cannot start: ") + e.what());
        return 1;
    }

    return 0;
}
