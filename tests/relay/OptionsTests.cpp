// SPDX-License-Identifier: AGPL-3.0-or-later
// The relay's settings (flags over environment over config file over
// defaults, a config file's mistakes named) and its log lines.
#include "service/Options.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <span>
#include <sstream>

namespace
{
using orra::relay::RelayCommandLine;

class ConfigFile
{
public:
    explicit ConfigFile (const std::string& text)
        : path (std::filesystem::temp_directory_path() / ("orra-relay-options-" + std::to_string (::getpid()) + ".toml"))
    {
        std::ofstream (path) << text;
    }
    ~ConfigFile() { std::filesystem::remove (path); }

    const std::filesystem::path path;
};

class Environment
{
public:
    Environment (const char* nameToSet, const std::optional<std::string>& value) : name (nameToSet)
    {
        if (value)
            ::setenv (name, value->c_str(), 1);
        else
            ::unsetenv (name);
    }
    ~Environment() { ::unsetenv (name); }

private:
    const char* name;
};

struct PrecedenceCase
{
    const char* what;
    std::optional<std::string> flag, environment, file;
    std::uint16_t expected;
};

TEST (RelayOptions, FlagsOverEnvironmentOverFileOverDefaults)
{
    const PrecedenceCase cases[] {
        { "default", {}, {}, {}, 8080 },
        { "file", {}, {}, "9001", 9001 },
        { "environment", {}, "9002", {}, 9002 },
        { "environment over file", {}, "9002", "9001", 9002 },
        { "flag over file", "9003", {}, "9001", 9003 },
        { "flag over environment", "9003", "9002", {}, 9003 },
        { "flag over both", "9003", "9002", "9001", 9003 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const ConfigFile file (c.file ? "# the listeners' port\nhttp-port = " + *c.file + "\nudp-port = 5000\n" : "udp-port = 5000\n");
        const Environment environment ("ORRA_RELAY_HTTP_PORT", c.environment);
        std::vector<std::string> arguments { "--config", file.path.string() };
        if (c.flag)
            arguments.insert (arguments.end(), { "--http-port", *c.flag });

        RelayCommandLine commandLine;
        const auto options = commandLine.parse (arguments);
        EXPECT_EQ (options.config.httpPort, c.expected);
        EXPECT_EQ (options.config.udpPort, 5000) << "the file's other settings still apply";
        EXPECT_EQ (options.configFile, file.path.string());
    }
}

TEST (RelayOptions, TheConfigFileSetsListsDurationsAndTheLogFormat)
{
    const ConfigFile file ("cluster = [\"nats://a:4222\", \"nats://b:4222\"]\nowner-timeout-ms = 2500\nowner-lease = 600\n"
                           "log-format = \"json\"\ntrusted-proxy = \"10.0.0.1\"\nno-room-view = true\n");
    RelayCommandLine commandLine;
    const auto options = commandLine.parse ({ "--config", file.path.string() });
    EXPECT_EQ (options.config.clusterServers, (std::vector<std::string> { "nats://a:4222", "nats://b:4222" }));
    EXPECT_EQ (options.config.ownerTimeout, std::chrono::milliseconds (2500));
    EXPECT_EQ (options.config.ownerLease, std::chrono::minutes (10));
    EXPECT_EQ (options.config.trustedProxies, (std::vector<std::string> { "10.0.0.1" }));
    EXPECT_EQ (options.logFormat, orra::relay::LogFormat::json);
    EXPECT_FALSE (options.config.roomView);
    EXPECT_TRUE (RelayCommandLine().parse (std::vector<std::string> {}).config.roomView);
}

TEST (RelayOptions, AConfigFilesMistakeIsAnErrorNamingTheKey)
{
    const struct
    {
        const char* text;
        const char* named;
    } cases[] {
        { "htp-port = 8080\n", "htp-port" },
        { "http-port = \"eighty\"\n", "http-port" },
        { "http-port = 70000\n", "http-port" },
        { "threads = 0\n", "threads" },
        { "log-format = \"xml\"\n", "log-format" },
        { "[relay]\nhttp-port = 8080\n", "relay" },
        { "config = \"/etc/other.toml\"\n", "config" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const ConfigFile file (c.text);
        RelayCommandLine commandLine;
        try
        {
            commandLine.parse ({ "--config", file.path.string() });
            ADD_FAILURE() << "accepted";
        }
        catch (const CLI::ParseError& e)
        {
            EXPECT_NE (std::string (e.what()).find (c.named), std::string::npos) << e.what();
            std::ostringstream out, error;
            EXPECT_NE (commandLine.app.exit (e, out, error), 0);
        }
    }
}

// A node that cannot use its cluster setting stops at start, saying why,
// rather than running forever outside the cluster; a password never shows.
struct ValueCase
{
    const char* value;
    bool usable;
};

// Parses flag with each case's value: a usable one is accepted and passes
// checkAccepted, any other is an error that names the flag and passes checkRefused.
template <typename Accepted, typename Refused>
void expectValues (const char* flag, std::span<const ValueCase> cases, Accepted checkAccepted, Refused checkRefused)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value);
        RelayCommandLine commandLine;
        try
        {
            const auto options = commandLine.parse ({ flag, c.value });
            EXPECT_TRUE (c.usable) << "accepted";
            checkAccepted (options, c.value);
        }
        catch (const CLI::ParseError& e)
        {
            const std::string message = e.what();
            EXPECT_FALSE (c.usable) << message;
            EXPECT_NE (message.find (flag), std::string::npos) << message;
            checkRefused (message);
        }
    }
}

TEST (RelayOptions, AClusterUrlThatCannotWorkIsAnErrorNamingTheSetting)
{
    const ValueCase cases[] {
        { "nats://10.0.0.5:4222,nats://10.0.0.6:4222", true },
        { "tls://relay:s3cret@nats.example.org:4222", true },
        { "nats://[2001:db8::5]:4222", true },
        { "nats://nats.internal", true },
        { "nats://host:notaport", false },
        { "nats://host:70000", false },
        { "nats://host:", false },
        { "http://host:4222", false },
        { "host:4222", false },
        { "nats://:4222", false },
        { "nats://host:4222/path", false },
        { "tls://relay:s3cret@host:port", false },
        { "nats://10.0.0.5:4222,nats://[::1", false },
    };
    expectValues (
        "--cluster", cases, [] (const auto& options, const char*) { EXPECT_FALSE (options.config.clusterServers.empty()); },
        [] (const std::string& message) { EXPECT_EQ (message.find ("s3cret"), std::string::npos) << message; });
}

// The Source link's URL goes into a Location header and the page's href.
TEST (RelayOptions, TheSourceUrlIsAPlainHttpUrl)
{
    const ValueCase cases[] {
        { "https://code.example.org/orra-quelto/tree/v1.2", true },
        { "http://10.0.0.5/source.tar.gz", true },
        { "ftp://example.org/src", false },
        { "https://", false },
        { "javascript:alert(1)", false },
        { "https://example.org/a b", false },
        { "https://example.org/\"><script>", false },
        { "https://example.org/\r\nSet-Cookie: x=1", false },
    };
    expectValues (
        "--source-url", cases, [] (const auto& options, const char* url) { EXPECT_EQ (options.config.sourceUrl, url); },
        [] (const std::string&) {});
}

TEST (RelayOptions, AllowedSendersAreNetworksOrAddresses)
{
    const ValueCase cases[] {
        { "203.0.113.0/24", true },
        { "203.0.113.7", true },
        { "2001:db8::/48", true },
        { "10.0.0.0/8,2001:db8:1::/64", true },
        { "203.0.113.7/24", false }, // host bits set: a typo for a network
        { "203.0.113.0/33", false },
        { "2001:db8::/129", false },
        { "203.0.113.0/", false },
        { "203.0.113.0/x", false },
        { "example.org", false },
        { "", false },
    };
    expectValues (
        "--allowed-senders", cases, [] (const auto& options, const char*) { EXPECT_FALSE (options.config.allowedSenders.empty()); },
        [] (const std::string&) {});
}

TEST (RelayOptions, AMissingConfigFileIsAnErrorNamingIt)
{
    RelayCommandLine commandLine;
    try
    {
        commandLine.parse ({ "--config", "/nonexistent/relay.toml" });
        ADD_FAILURE() << "accepted";
    }
    catch (const CLI::ParseError& e)
    {
        EXPECT_NE (std::string (e.what()).find ("/nonexistent/relay.toml"), std::string::npos) << e.what();
    }
}
} // namespace

namespace
{
TEST (RelayLog, EachFormatWritesTheLineOnOneLine)
{
    using orra::relay::LogFormat;
    const std::string line = "room \"a\\b\" from 10.0.0.1\tsaid\nthis";
    EXPECT_EQ (orra::relay::formatLogLine (LogFormat::journal, line), line);
    EXPECT_TRUE (std::regex_match (orra::relay::formatLogLine (LogFormat::text, "x"),
                                   std::regex (R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ x)")));

    const auto json = orra::relay::formatLogLine (LogFormat::json, line + "\xff");
    EXPECT_EQ (json.find ('\n'), std::string::npos);
    const auto parsed = nlohmann::json::parse (json);
    EXPECT_EQ (parsed.at ("message").get<std::string>(), line + "\xef\xbf\xbd") << "invalid UTF-8 replaced, not thrown";
    EXPECT_TRUE (parsed.contains ("time"));
}
} // namespace
