// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "core/Log.h"
#include "core/RelayConfig.h"

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace orra::relay
{
// Everything the command line, the environment and a config file set.
struct RelayOptions
{
    RelayConfig config;
    LogFormat logFormat = LogFormat::automatic;
    std::string configFile;
};

// The relay's options on a CLI11 app. Each setting comes from, in order of
// precedence: its flag, its environment variable (shown in --help), the
// config file (--config, keys named as the flags: udp-port = 54321), its
// default. A key the relay does not know, or a value it cannot use, is an
// error naming the key.
class RelayCommandLine
{
public:
    RelayCommandLine();
    RelayCommandLine (const RelayCommandLine&) = delete;
    RelayCommandLine& operator= (const RelayCommandLine&) = delete;

    // Throws CLI::ParseError (CLI::CallForHelp and CLI::CallForVersion too):
    // hand it to app.exit().
    RelayOptions parse (const std::vector<std::string>& arguments); // without the program name
    RelayOptions parse (int argc, const char* const* argv);

    CLI::App app;

private:
    RelayOptions finish();

    RelayOptions options;
    long ownerTimeoutMs = 0;
    bool noRoomView = false;
    bool noNotes = false;
    long ownerGraceMs = 0;
    long ownerLeaseSeconds = 0;
    long webSocketIdleSeconds = 0;
    long requestHeaderSeconds = 0;
    long streamIdleMs = 0;
    long summarySeconds = 0;
    std::string logFormatName = "auto";
};
} // namespace orra::relay
