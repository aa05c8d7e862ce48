// SPDX-License-Identifier: AGPL-3.0-or-later
#include "cluster/ServerUrl.h"

#include <charconv>

namespace orra::relay
{
// Checks a NATS server URL from left to right and answers with the first thing found wrong, or
// with an empty string when nothing is. The scheme is split off first, then the credentials, then
// host and port. Bracketed IPv6 hosts and plain ones are split differently but end in the same
// host and port checks.
std::string natsServerUrlProblem (std::string_view url)
{
    const auto schemeEnd = url.find ("://");
    const auto scheme = schemeEnd == std::string_view::npos ? std::string_view() : url.substr (0, schemeEnd);
    auto rest = schemeEnd == std::string_view::npos ? url : url.substr (schemeEnd + 3);

    // Credentials never go into a message: the log and the terminal may be read by others.
    const auto at = rest.rfind ('@');
    const bool credentials = at != std::string_view::npos;
    if (credentials)
        rest.remove_prefix (at + 1);
    const auto shown = (scheme.empty() ? std::string() : std::string (scheme) + "://") + (credentials ? "***@" : "") + std::string (rest);
    const auto problem = [&shown] (const std::string& what)
    { return "'" + shown + "' is not a NATS server URL: " + what + " (nats://host:port or tls://host:port)"; };

    if (scheme != "nats" && scheme != "tls")
        return problem ("it must start with nats:// or tls://");

    std::string_view host = rest;
    std::string_view port;
    if (rest.starts_with ('['))
    {
        // The brackets mark where an IPv6 host ends, since its own colons look like the port's:
        // [::1]:4222 gives host ::1 and port 4222.
        const auto close = rest.find (']');
        if (close == std::string_view::npos)
            return problem ("an IPv6 address needs its closing ]");
        host = rest.substr (1, close - 1);
        const auto after = rest.substr (close + 1);
        if (! after.empty() && ! after.starts_with (':'))
            return problem ("only a port may follow the host");
        port = after.empty() ? after : after.substr (1);
        if (! after.empty() && port.empty())
            return problem ("the port is missing after ':'");
    }
    else if (const auto colon = rest.rfind (':'); colon != std::string_view::npos)
    {
        host = rest.substr (0, colon);
        port = rest.substr (colon + 1);
        if (port.empty())
            return problem ("the port is missing after ':'");
    }

    if (host.empty())
        return problem ("the host is missing");
    if (host.find_first_of ("/?# ") != std::string_view::npos)
        return problem ("only a port may follow the host");

    if (! port.empty())
    {
        int number = 0;
        const auto [end, error] = std::from_chars (port.data(), port.data() + port.size(), number);
        // from_chars stops at the first character that is no digit, so the end must be reached
        // too: 4222/ is refused, as are 0 and 70000.
        if (error != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535)
            return problem ("the port must be a number from 1 to 65535");
    }
    return {};
}
} // namespace orra::relay
