// SPDX-License-Identifier: AGPL-3.0-or-later
#include "service/Options.h"

#include "cluster/ServerUrl.h"
#include "core/Networks.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace orra::relay
{
namespace
{
// A URL fit for a Location header and an href: http or https, printable,
// nothing that ends a header or an attribute.
bool isSourceUrl (std::string_view url)
{
    const auto scheme = url.starts_with ("https://") ? 8u : url.starts_with ("http://") ? 7u : 0u;
    return scheme != 0 && url.size() > scheme && url.size() <= 2048
           && std::all_of (url.begin(), url.end(), [] (char c)
                           { return c > ' ' && c < 127 && c != '"' && c != '\'' && c != '<' && c != '>' && c != '\\'; });
}

// CLI11 reads the config file before the environment and lets the file's
// value stand, so on its own an environment variable would lose to the file.
// This reader drops the file's settings that an environment variable gives,
// which puts the environment above the file, and refuses keys the relay
// does not have, naming them.
class ConfigFileReader final : public CLI::ConfigTOML
{
public:
    // Holds a reference rather than a list of options, because the constructor of RelayCommandLine
    // installs this reader before it registers the settings. The lookups happen only when a file
    // is parsed, by which time they are all there.
    explicit ConfigFileReader (const CLI::App& appToRead) : app (appToRead) {}

    // Lets CLI11 parse the file, then goes over the items once, both checking and filtering them.
    // With http-port = 8080 in the file and ORRA_RELAY_HTTP_PORT=9000, the item is erased and
    // CLI11 goes on to take 9000 from the environment. A key that is refused throws, which ends
    // the whole parse.
    std::vector<CLI::ConfigItem> from_config (std::istream& input) const override
    {
        auto items = CLI::ConfigTOML::from_config (input);
        std::erase_if (items, [this] (const CLI::ConfigItem& item)
        {
            // CLI11 reports the opening and closing of a section as items with these names. They
            // are caught before the option lookup, which would otherwise report them as unknown
            // settings and not say that sections are the trouble.
            if (item.name == "++" || item.name == "--")
                throw CLI::ConfigError ("config file: sections are not used ([" + item.parents.front() + "])");

            // Keys in the file are bare names, so the dashes are put back for the lookup. A dotted
            // key arrives with parents and is refused even if its last part names a real option.
            const auto* option = app.get_option_no_throw ("--" + item.name);
            if (option == nullptr || ! item.parents.empty())
                throw CLI::ConfigError ("config file: unknown setting '" + item.fullname() + "'");
            // Some options exist only on the command line, such as --config itself, which CLI11
            // marks as not configurable.
            if (! option->get_configurable())
                throw CLI::ConfigError ("config file: '" + item.name + "' cannot be set in a config file");

            const auto envname = option->get_envname();
            // An option without a variable, or one whose variable is set but empty, keeps the
            // file's value. Returning true drops the item.
            const char* const fromEnvironment = envname.empty() ? nullptr : std::getenv (envname.c_str());
            return fromEnvironment != nullptr && *fromEnvironment != '\0';
        });
        return items;
    }

private:
    // Must outlive this reader; it is the same app that holds the reader as its formatter.
    const CLI::App& app;
};

// The environment variables are named after the flags: --udp-port is ORRA_RELAY_UDP_PORT.
std::string environmentName (std::string_view flag)
{
    // The flag must begin with its two dashes, which substr cuts off. The cast to unsigned char is
    // needed because toupper is undefined for negative values.
    std::string name = "ORRA_RELAY_";
    for (const char c : flag.substr (2))
        name += c == '-' ? '_' : static_cast<char> (std::toupper (static_cast<unsigned char> (c)));
    return name;
}

// Registers one option that takes a value, together with its environment variable. The value is
// bound by reference and written during the parse, so it has to live as long as the app. An
// envname is passed where the variable is not simply the flag in capitals: --trusted-proxy reads
// ORRA_RELAY_TRUSTED_PROXIES. The option is returned so that callers can chain checks and
// delimiters onto it.
template <typename Value>
CLI::Option* setting (CLI::App& app, const std::string& flag, Value& value, const std::string& help,
                      std::string envname = {})
{
    return app.add_option (flag, value, help)->envname (envname.empty() ? environmentName (flag) : envname);
}
} // namespace

// Binds each flag to a field of options.config or to a plain member; nothing is read until
// parse(). The order matters: defaults first, then the config file reader, then the settings,
// whose help text copies the defaults as they stand at that moment.
RelayCommandLine::RelayCommandLine()
    : app { "orra-quelto-relay: receives Orra Quelto stream packets by UDP and fans them out to\n"
            "listeners in their browsers (page /quelto/<room>, WebSocket /quelto/<room>/ws).\n"
            "Each setting comes from its flag, else its environment variable (shown), else the\n"
            "--config file (keys named as the flags, e.g. http-port = 8080), else its default.\n"
            "SIGHUP reloads the TLS certificate and key; SIGINT or SIGTERM stop the relay.",
            "orra-quelto-relay" }
{
    auto& config = options.config;
    // hardware_concurrency() may return 0 when the count is not known; there is always at least
    // one loop, the control loop.
    config.threads = std::max (1u, std::thread::hardware_concurrency());
    // The durations are offered on the command line as plain whole numbers. They start from the
    // defaults in the config, and finish() turns them back into durations, so each must use the
    // same unit in both places. Those cast to seconds lose any fraction of a second.
    ownerTimeoutMs = config.ownerTimeout.count();
    ownerGraceMs = config.ownerGrace.count();
    ownerLeaseSeconds = std::chrono::duration_cast<std::chrono::seconds> (config.ownerLease).count();
    webSocketIdleSeconds = std::chrono::duration_cast<std::chrono::seconds> (config.webSocketIdleTimeout).count();
    requestHeaderSeconds = std::chrono::duration_cast<std::chrono::seconds> (config.requestHeaderTimeout).count();
    streamIdleMs = config.streamIdleAfter.count();
    summarySeconds = std::chrono::duration_cast<std::chrono::seconds> (config.summaryInterval).count();

    app.set_version_flag ("--version", "orra-quelto-relay " ORRA_VERSION);
    app.set_config ("--config", "", "Read settings from this file (TOML or INI: key = value, keys named as the flags)");
    app.config_formatter (std::make_shared<ConfigFileReader> (app));
    // Makes CLI11 itself reject keys it cannot place, behind the reader's own check, which gives
    // the clearer message.
    app.allow_config_extras (CLI::config_extras_mode::error);

    setting (app, "--udp-address", config.udpAddress, "Address to receive stream packets on")->capture_default_str();
    setting (app, "--udp-port", config.udpPort, "UDP port for stream packets (0: any free port)")->capture_default_str();
    setting (app, "--http-address", config.httpAddress, "Address for listeners' HTTP and WebSocket connections")->capture_default_str();
    setting (app, "--http-port", config.httpPort, "TCP port for listeners (0: any free port)")->capture_default_str();
    setting (app, "--admin-address", config.adminAddress, "Address of the admin port (/metrics names every room: keep it private)")->capture_default_str();
    setting (app, "--admin-port", config.adminPort, "TCP port for /metrics and /healthz (0: any free port)")->capture_default_str();
    // ExistingFile checks during the parse that the path names a file. Only the path is stored
    // here; the contents are not looked at.
    setting (app, "--admin-token-file", config.adminTokenFile, "File holding a token /metrics then requires (Authorization: Bearer ...), for an admin port reachable beyond localhost")->check (CLI::ExistingFile);
    setting (app, "--tls-cert", config.tlsCertificateFile, "PEM certificate chain; with --tls-key serves HTTPS and WSS (SIGHUP reloads it)")->check (CLI::ExistingFile);
    setting (app, "--tls-key", config.tlsPrivateKeyFile, "PEM private key for --tls-cert (SIGHUP reloads it)")->check (CLI::ExistingFile);
    setting (app, "--web-dir", config.webDirectory, "Serve the listener page's files from this directory (development); default: the copies built in")->check (CLI::ExistingDirectory);
    // A CLI11 validator returns an empty string to accept a value and otherwise the text of the
    // complaint, which ends the parse with an error.
    setting (app, "--source-url", config.sourceUrl, "Where the page's Source link leads: your copy of the code this relay runs (the AGPL asks it of a relay you changed)")
        ->check (CLI::Validator ([] (const std::string& url) { return isSourceUrl (url) ? std::string() : std::string ("an http:// or https:// URL without spaces or quotes"); }, "URL"));
    // The default is not captured for the help text, which says "one per core" instead, so the
    // help reads the same on every machine.
    setting (app, "--threads", config.threads, "Event loops for listeners' connections (default: one per core); the first also takes the stream packets")->check (CLI::Range (1, 256));
    // The delimiter splits the list before the checks run, so each server's URL is judged on its
    // own and one bad entry refuses the whole list.
    const CLI::Validator natsServerUrl ([] (std::string& url) { return natsServerUrlProblem (url); }, "URL");
    setting (app, "--cluster", config.clusterServers, "Join a NATS cluster: nats://host:port[,...] (default: run alone)")->delimiter (',')->check (natsServerUrl);
    setting (app, "--cluster-ca", config.clusterCaFile, "PEM file of the CAs to trust for tls:// NATS servers (TLS is then required)")->check (CLI::ExistingFile);
    setting (app, "--cluster-creds", config.clusterCredentialsFile, "NATS credentials file (.creds: user JWT and NKey seed) to connect with")->check (CLI::ExistingFile);
    setting (app, "--cluster-secret-file", config.clusterSecretFile, "File holding the secret every node shares: packets and claims are signed with it, and unsigned ones ignored")->check (CLI::ExistingFile);
    setting (app, "--node-name", config.nodeName, "This node's name in the cluster (default: host name and UDP port)");
    setting (app, "--cluster-replicas", config.clusterReplicas, "Copies of the room ownership bucket across NATS servers (1-5; 3 survives one server's loss)")->capture_default_str()->check (CLI::Range (1, 5));
    setting (app, "--allowed-senders", config.allowedSenders, "Networks stream packets may come from, e.g. 203.0.113.0/24,2001:db8::/48 (default: any); others are dropped unread", "ORRA_RELAY_ALLOWED_SENDERS")
        ->delimiter (',')
        ->check (CLI::Validator ([] (const std::string& network) { return parseNetwork (network) ? std::string() : "not an address or network: " + network; }, "CIDR"));
    setting (app, "--trusted-proxy", config.trustedProxies, "Address of a load balancer in front of the public port, whose X-Forwarded-For names the client (repeat or comma-separate)", "ORRA_RELAY_TRUSTED_PROXIES")->delimiter (',');
    setting (app, "--allowed-origin", config.allowedOrigins, "Another site whose pages may open listeners' WebSockets, e.g. https://example.org (repeat or comma-separate; the relay's own origin always may)", "ORRA_RELAY_ALLOWED_ORIGINS")->delimiter (',');
    setting (app, "--frame-ancestors", config.frameAncestors, "Who may show the page in a frame: the Content-Security-Policy's frame-ancestors sources")->capture_default_str();
    // The switches go through add_flag, since setting() makes options that expect a value. Their
    // environment names are therefore set by hand, by the same rule.
    app.add_flag ("--proxy-protocol", config.proxyProtocol, "Connections from --trusted-proxy addresses begin with a PROXY protocol v2 header naming the client (HAProxy: send-proxy-v2)")->envname (environmentName ("--proxy-protocol"));
    // This flag and the next are worded as negatives and bound to members of their own; finish()
    // inverts them into config.notes and config.roomView.
    app.add_flag ("--no-notes", noNotes, "Take no notes from listeners (they are shown to everyone in the room)")->envname (environmentName ("--no-notes"));
    app.add_flag ("--no-room-view", noRoomView, "Turn the room view off: pages then neither report how they hear the stream nor see who else listens")->envname (environmentName ("--no-room-view"));
    setting (app, "--max-rooms", config.maxRooms, "Rooms with a stream, at most (when full, a stream that only trickles, or a silent room nobody listens to, makes way)")->capture_default_str()->check (CLI::PositiveNumber);
    setting (app, "--max-waiting-rooms", config.maxWaitingRooms, "Rooms where listeners wait for a stream, at most (apart from --max-rooms)")->capture_default_str()->check (CLI::PositiveNumber);
    setting (app, "--max-waiting-rooms-per-address", config.maxWaitingRoomsPerAddress, "Rooms waiting for a stream that listeners from one address may open")->capture_default_str()->check (CLI::PositiveNumber);
    setting (app, "--max-rooms-per-sender", config.maxRoomsPerSender, "Rooms one sender network (an IPv4 /24, an IPv6 /64) may stream to at once")->capture_default_str()->check (CLI::PositiveNumber);
    setting (app, "--max-listeners-per-room", config.maxListenersPerRoom, "Listeners in one room, at most")->capture_default_str()->check (CLI::PositiveNumber);
    setting (app, "--max-listeners-per-address", config.maxListenersPerAddress, "Listener connections from one IP address, at most")->capture_default_str()->check (CLI::PositiveNumber);
    setting (app, "--max-connections-per-address", config.maxConnectionsPerAddress, "Open HTTP and WebSocket connections from one IP address (an IPv6 /64), at most")->capture_default_str()->check (CLI::PositiveNumber);
    setting (app, "--max-connections", config.maxConnections, "Open HTTP and WebSocket connections in all, at most")->capture_default_str()->check (CLI::PositiveNumber);
    // A fraction, not a percentage: 0.25 is a quarter, and 1.0 lets one network hold everything.
    // Zero is out of range.
    setting (app, "--max-network-share", config.maxShareOfOneNetwork, "Share of the connections, the waiting rooms and a room's places that one network (an IPv4 /24, an IPv6 /48) may hold")->capture_default_str()->check (CLI::Range (0.001, 1.0));
    setting (app, "--join-rate", config.joinsPerSecond, "Page loads and WebSocket joins per second from one address (then 429)")->capture_default_str()->check (CLI::PositiveNumber);
    setting (app, "--join-burst", config.joinBurst, "Page loads and joins one address may make at once")->capture_default_str()->check (CLI::Range (1.0, 1.0e6));
    setting (app, "--max-datagram-bytes", config.maxDatagramBytes, "Larger datagrams are dropped unread")->capture_default_str()->check (CLI::Range (2096, 65507));
    // The variable says WS where the flag says websocket, so the name derived from the flag is not
    // read.
    setting (app, "--max-websocket-message-bytes", config.maxWebSocketMessageBytes, "Largest message a listener may send", "ORRA_RELAY_MAX_WS_MESSAGE_BYTES")->capture_default_str()->check (CLI::PositiveNumber);
    setting (app, "--listener-queue", config.listenerQueuePackets, "Packets waiting per listener; when full its oldest is dropped")->capture_default_str()->check (CLI::PositiveNumber);
    setting (app, "--listener-max-drops", config.listenerMaxDrops, "Disconnect a listener after this many drops in a row")->capture_default_str()->check (CLI::PositiveNumber);
    // From here to --summary-seconds the time settings write to the whole-number members, not to
    // the config. Most carry their unit in the flag; --owner-lease does not and is in seconds.
    // Zero is refused throughout, so none of them can be switched off that way.
    setting (app, "--owner-grace-ms", ownerGraceMs, "The owner's address on a new port (a restarted plug-in) may take its room once the owner's port has been silent this long")->capture_default_str()->check (CLI::PositiveNumber);
    setting (app, "--owner-lease", ownerLeaseSeconds, "Seconds a room stays its sender's after it falls silent: another address may feed it only then")->capture_default_str()->check (CLI::PositiveNumber);
    setting (app, "--owner-timeout-ms", ownerTimeoutMs, "After this much silence a sender's room no longer counts against its limit, may make way for a new stream when rooms are full, and its cluster claim lapses")->capture_default_str()->check (CLI::PositiveNumber);
    setting (app, "--websocket-idle-seconds", webSocketIdleSeconds, "A listener's WebSocket is pinged after half this long quiet and closed when nothing answers for this long")->capture_default_str()->check (CLI::PositiveNumber);
    setting (app, "--request-header-seconds", requestHeaderSeconds, "A request's headers (over TLS, and the handshake before them) must arrive within this long, or the connection is closed")->capture_default_str()->check (CLI::Range (1, 300));
    setting (app, "--stream-idle-ms", streamIdleMs, "Listeners are told the stream stopped after this much silence")->capture_default_str()->check (CLI::PositiveNumber);
    setting (app, "--summary-seconds", summarySeconds, "Interval of the one-line summary in the log")->capture_default_str()->check (CLI::PositiveNumber);

    // Kept as text until finish() maps it to a LogFormat. The check allows exactly these four
    // words, so a misspelt format is an error and does not quietly become auto.
    setting (app, "--log-format", logFormatName,
             "text: a UTC time on each line; journal: no time of its own (systemd's journal adds it); json: one object per line; "
             "auto: journal under systemd, else text")
        ->capture_default_str()
        ->check (CLI::IsMember ({ "auto", "text", "journal", "json" }));
}

// Puts a program name in front, because CLI11 takes the first entry of argv for that and not for
// an argument. The pointers refer to the caller's strings, which need to last only for this call.
RelayOptions RelayCommandLine::parse (const std::vector<std::string>& arguments)
{
    std::vector<const char*> argv { "orra-quelto-relay" };
    for (const auto& argument : arguments)
        argv.push_back (argument.c_str());
    return parse (static_cast<int> (argv.size()), argv.data());
}

// CLI11 throws a CLI::ParseError for bad input, and also for --help and --version, so finish()
// runs only after a full parse. The caller has to catch it and can pass it to the app's exit() for
// the message and exit code.
RelayOptions RelayCommandLine::parse (int argc, const char* const* argv)
{
    app.parse (argc, argv);
    return finish();
}

// Turns what the parse left in the plain members into the finished options. It works on a copy, so
// options itself keeps only what CLI11 wrote to it.
RelayOptions RelayCommandLine::finish()
{
    auto result = options;
    // Each count goes back to the unit its flag is given in: --owner-lease 30 becomes 30 seconds,
    // --owner-grace-ms 1500 becomes 1500 milliseconds.
    result.config.ownerTimeout = std::chrono::milliseconds (ownerTimeoutMs);
    result.config.ownerGrace = std::chrono::milliseconds (ownerGraceMs);
    result.config.ownerLease = std::chrono::seconds (ownerLeaseSeconds);
    result.config.webSocketIdleTimeout = std::chrono::seconds (webSocketIdleSeconds);
    result.config.requestHeaderTimeout = std::chrono::seconds (requestHeaderSeconds);
    result.config.streamIdleAfter = std::chrono::milliseconds (streamIdleMs);
    result.config.summaryInterval = std::chrono::seconds (summarySeconds);
    // These two always overwrite the config's own values, so both features are on unless their
    // flag is given.
    result.config.roomView = ! noRoomView;
    result.config.notes = ! noNotes;
    // Whatever is not one of the three named formats, which after the check means "auto", falls to
    // automatic.
    result.logFormat = logFormatName == "text"      ? LogFormat::text
                       : logFormatName == "journal" ? LogFormat::journal
                       : logFormatName == "json"    ? LogFormat::json
                                                    : LogFormat::automatic;
    // The count is above 0 only when a config file was named; otherwise configFile keeps its
    // default.
    if (const auto* file = app.get_config_ptr(); file != nullptr && file->count() > 0)
        result.configFile = file->as<std::string>();
    return result;
}
} // namespace orra::relay
