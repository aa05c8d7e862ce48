// SPDX-License-Identifier: AGPL-3.0-or-later
#include "listeners/HttpRoutes.h"
#include "listeners/WebAssets.h"
#include "core/SecretFile.h"

#include <StreamPacket.h>

#include <algorithm>
#include <cctype>

namespace orra::relay
{
namespace http = boost::beast::http;

namespace
{
// Turns a parsed request into a finished response, through respond for the public port and
// respondAdmin for the admin port. Both hand a lambda that maps a path to a response to answer,
// which settles the method, strips the query and empties the body for HEAD; respond then adds the
// security headers to whatever came back. listenerRoomFromTarget and originAllowed serve WebSocket
// upgrades, which the session settles without calling respond. Nothing is stored here between
// requests: limits, metrics, rooms and configuration are reached through ServerContext.
constexpr std::string_view roomPrefix = "/quelto/";
constexpr std::string_view staticPrefix = "/static/";
// Sent with status 200 when no sourceUrl is configured; otherwise /source redirects there.
constexpr std::string_view sourceNotice =
    "Orra Quelto is free software: you may use, study, share and change it under the terms of the\n"
    "GNU Affero General Public License, version 3 or later.\n\n"
    "The operator of this relay has not said where its source code is offered (--source-url).\n"
    "Ask them for it: a relay that runs changed code must offer that code to its listeners.\n";
constexpr std::string_view webSocketSuffix = "/ws";

std::string_view withoutQuery (std::string_view target)
{
    // With no question mark find gives npos and substr keeps the whole target, so stripping a path
    // twice does no harm. The result views the caller's text and must not outlive it.
    return target.substr (0, target.find ('?'));
}

std::optional<std::string> roomFrom (std::string_view code)
{
    // The length is checked first, so an overlong path is dropped before its characters are
    // examined.
    if (code.size() > maxRoomCodeLength || ! protocol::isValidRoomCode (code))
        return std::nullopt;
    // A copy, because the code is still needed after the request it was cut from has been moved
    // on.
    return std::string (code);
}

void addIsolationHeaders (http::response<http::string_body>& response)
{
    // Cross-origin isolation lets the page share a ring buffer with its audio worklet.
    response.set ("Cross-Origin-Opener-Policy", "same-origin");
    // Under require-corp the browser refuses cross-origin resources that do not opt in, so
    // anything new the page loads should come from this relay or carry a matching resource policy.
    response.set ("Cross-Origin-Embedder-Policy", "require-corp");
    response.set ("Cross-Origin-Resource-Policy", "same-origin");
    // Browsers must take the declared content type as it is, so contentTypeOf has to be right for
    // scripts and styles or they will not load.
    response.set ("X-Content-Type-Options", "nosniff");
}

// A Host fit to be named in a header: a name or address and a port, nothing
// that could end a directive.
bool isPlainHost (std::string_view host)
{
    // Spaces, semicolons and quotes fail here. A Host such as "a.example; script-src *" would
    // otherwise write its own directive into the policy.
    return ! host.empty() && host.size() <= 255 && std::all_of (host.begin(), host.end(), [] (char c)
    {
        // The cast matters: isalnum is undefined for negative values, which a plain char above
        // 0x7F can be. Colons and brackets let through ports and IPv6 literals such as [::1]:8080.
        return std::isalnum (static_cast<unsigned char> (c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
}

std::string_view hostOf (const http::request<http::empty_body>& request)
{
    // A missing Host reads as an empty string, which both callers test for. The view points into
    // the request.
    const auto host = request[http::field::host];
    return { host.data(), host.size() };
}
} // namespace

bool originAllowed (const http::request<http::empty_body>& request, const RelayConfig& config)
{
    const auto found = request.find (http::field::origin);
    if (found == request.end())
        return true;

    const std::string_view origin (found->value().data(), found->value().size());
    const auto host = hostOf (request);
    for (const std::string_view scheme : { "http://", "https://" })
        if (origin.size() == scheme.size() + host.size() && origin.starts_with (scheme) && origin.ends_with (host) && ! host.empty())
            return true;

    // Configured origins are compared whole and exactly, so an entry needs its scheme, any port
    // the browser sends, and no trailing slash.
    return std::find (config.allowedOrigins.begin(), config.allowedOrigins.end(), origin) != config.allowedOrigins.end();
}

void addSecurityHeaders (http::response<http::string_body>& response, const http::request<http::empty_body>& request,
                         const RelayConfig& config)
{
    // WebAssembly (the Opus decoder) needs wasm-unsafe-eval; the page's
    // WebSocket is its own origin's, named outright for browsers whose
    // 'self' leaves out ws: and wss:.
    std::string connect = "'self'";
    if (const auto host = hostOf (request); isPlainHost (host))
        connect += " ws://" + std::string (host) + " wss://" + std::string (host);
    response.set ("Content-Security-Policy",
                  "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; connect-src " + connect
                      + "; img-src 'self' data:; style-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
                        "frame-ancestors "
                      + config.frameAncestors);
    response.set ("Referrer-Policy", "no-referrer");
    // Sent only when the relay itself speaks TLS. The age is one year in seconds, and browsers
    // refuse plain HTTP to this host for that long after seeing it.
    if (config.usesTls())
        response.set (http::field::strict_transport_security, "max-age=31536000");
}

std::optional<std::string> pageRoomFromTarget (std::string_view target)
{
    auto path = withoutQuery (target);
    if (! path.starts_with (roomPrefix))
        return std::nullopt;

    // One trailing slash is forgiven: /quelto/abc/?x=1 hands "abc" to roomFrom, while
    // /quelto/abc// hands it "abc/". For /quelto/ alone the code is empty.
    path.remove_prefix (roomPrefix.size());
    if (path.ends_with ('/'))
        path.remove_suffix (1);

    return roomFrom (path);
}

std::optional<std::string> listenerRoomFromTarget (std::string_view target)
{
    auto path = withoutQuery (target);
    if (! path.starts_with (roomPrefix) || ! path.ends_with (webSocketSuffix))
        return std::nullopt;

    path.remove_prefix (roomPrefix.size());
    path.remove_suffix (webSocketSuffix.size());
    return roomFrom (path);
}

http::response<http::string_body> plainResponse (http::status status, std::string body, unsigned version, bool keepAlive)
{
    http::response<http::string_body> response { status, version };
    response.set (http::field::server, "orra-quelto-relay");
    response.set (http::field::content_type, "text/plain; charset=utf-8");
    // This follows the version given above, since HTTP/1.0 and 1.1 have opposite defaults and the
    // Connection header is written to suit. The session later closes or reads on by this setting.
    response.keep_alive (keepAlive);
    response.body() = std::move (body);
    // Works out Content-Length from the body, so it must come after the body is set. Callers may
    // add headers afterwards, but one that changes the body must correct the length itself, as
    // answer does for HEAD.
    response.prepare_payload();
    return response;
}

bool lacksRequiredHost (const http::request<http::empty_body>& request)
{
    // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1. A 1.0 request may
    // omit Host. A Host that is present but empty passes here.
    return request.version() >= 11 && request.find (http::field::host) == request.end();
}

http::response<http::string_body> tooManyRequests (unsigned version)
{
    // Keep-alive is off, so the session closes the connection once this is written, and the client
    // has to reconnect to try again.
    auto response = plainResponse (http::status::too_many_requests, "too many requests\n", version, false);
    // A delay in seconds.
    response.set (http::field::retry_after, "1");
    return response;
}

namespace
{
// Answers what every route shares (methods, HEAD) and hands GETs to route.
template <typename Route>
http::response<http::string_body> answer (const http::request<http::empty_body>& request, Route&& route)
{
    const auto version = request.version();
    const auto keepAlive = request.keep_alive();

    // Refused before route runs, so other methods never reach the join limiter or the metrics.
    if (request.method() != http::verb::get && request.method() != http::verb::head)
    {
        auto response = plainResponse (http::status::method_not_allowed, "method not allowed\n", version, keepAlive);
        response.set (http::field::allow, "GET, HEAD");
        return response;
    }

    const auto target = request.target();
    // HEAD runs the whole route just as GET does, so its status and headers match, and a HEAD for
    // a room page also spends from the join limiter.
    auto response = route (withoutQuery (std::string_view (target.data(), target.size())), version, keepAlive);

    if (request.method() == http::verb::head)
    {
        // The length is taken before the body is cleared: HEAD must announce the size a GET would
        // send while sending none of it.
        const auto length = response.body().size();
        response.body().clear();
        response.content_length (length);
    }

    return response;
}

// The answer to /healthz on both ports. Only the public port turns ready into a status; the admin
// port sends just the body.
struct Health
{
    bool ready = true;
    std::string body;
};

// Ready unless shutting down, or cut off from its cluster: a node without
// NATS serves only its own sources' rooms, so listeners of any other room
// should go to another node. Safe from any loop.
Health health (const ServerContext& context)
{
    // Tested first, so a node that is shutting down reports not ready even while its cluster
    // connection is still up.
    if (context.stopping)
        return { false, "stopping\n" };
    // No cluster object means the relay runs on its own, and there is no connection to lose.
    if (context.cluster == nullptr)
        return { true, "ok\n" };
    if (context.cluster->isConnected())
        return { true, "ok\ncluster: connected\n" };
    return { false, "not ready\ncluster: disconnected\n" };
}
} // namespace

http::response<http::string_body> respondAdmin (const http::request<http::empty_body>& request, ServerContext& context)
{
    return answer (request, [&context, &request] (std::string_view path, unsigned version, bool keepAlive)
    {
        // Liveness: the relay answers; the body says whether it takes listeners.
        if (path == "/healthz")
            return plainResponse (http::status::ok, health (context).body, version, keepAlive);

        // The token is compared before any figures are gathered. With no adminToken configured
        // this block is skipped and /metrics needs no authorization.
        if (path == "/metrics" && ! context.adminToken.empty()
            && ! sameSecret (std::string (request[http::field::authorization]), "Bearer " + context.adminToken))
        {
            auto response = plainResponse (http::status::unauthorized, "unauthorized\n", version, keepAlive);
            // A 401 has to name the scheme it expects.
            response.set (http::field::www_authenticate, "Bearer");
            return response;
        }

        if (path == "/metrics")
        {
            Metrics::Gauges gauges { .listeners = context.rooms.listenerCount(),
                                     .connections = context.connections.openConnections(),
                                     .listenersPerTier = context.rooms.listenersPerTier(),
                                     .encoders = context.rooms.encoderCount() };
            // Without a cluster the gauge keeps its default.
            if (context.cluster != nullptr)
                gauges.cluster = context.cluster->figures();
            auto response = plainResponse (http::status::ok, context.metrics.render (gauges, context.rooms.allStats()),
                                           version, keepAlive);
            // Replaces the plain text type that plainResponse set; the version parameter names the
            // Prometheus text format.
            response.set (http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
            return response;
        }

        return plainResponse (http::status::not_found, "not found\n", version, keepAlive);
    });
}

http::response<http::string_body> respond (const http::request<http::empty_body>& request, ServerContext& context,
                                           const std::string& client)
{
    auto response = answer (request, [&] (std::string_view path, unsigned version, bool keepAlive)
    {
        // Readiness, for a load balancer: 503 while the node should get no new listeners.
        if (path == "/healthz")
        {
            const auto state = health (context);
            // A load balancer goes by the status, while the body gives the reason to a person.
            return plainResponse (state.ready ? http::status::ok : http::status::service_unavailable, state.body, version,
                                  keepAlive);
        }

        // The page's Source link: the code this relay runs, as the AGPL asks.
        if (path == "/source")
        {
            if (context.config.sourceUrl.empty())
                return plainResponse (http::status::ok, std::string (sourceNotice), version, keepAlive);
            auto response = plainResponse (http::status::found, "", version, keepAlive);
            response.set (http::field::location, context.config.sourceUrl);
            return response;
        }

        // The page for any valid room, or one of the page's own files by name.
        std::optional<std::string> assetName;

        // Any well-formed code gets the same page, whether or not such a room exists, so the
        // answer does not tell which rooms are live. Malformed codes fall through to 404 without
        // costing the client anything.
        if (pageRoomFromTarget (path))
        {
            // Page loads and joins are what probing for rooms costs.
            if (! context.joinLimiter.allow (client, Clock::now()))
            {
                ++context.metrics.requestsRateLimited;
                return tooManyRequests (version);
            }
            assetName = "index.html";
        }
        else if (path.starts_with (staticPrefix))
            assetName = std::string (path.substr (staticPrefix.size()));

        // An asset that cannot be loaded ends in the same 404 as an unknown path.
        if (assetName)
            if (const auto body = loadAsset (*assetName, context.config.webDirectory))
            {
                auto response = plainResponse (http::status::ok, *body, version, keepAlive);
                response.set (http::field::content_type, contentTypeOf (*assetName));
                // Lets browsers store the file but makes them check with the relay before using it
                // again, so page and scripts do not drift apart after an update.
                response.set (http::field::cache_control, "no-cache");
                addIsolationHeaders (response);
                return response;
            }

        return plainResponse (http::status::not_found, "not found\n", version, keepAlive);
    });
    // Done outside the lambda so that answers made by answer itself, such as 405, and the 404 and
    // 429 get the headers too.
    addSecurityHeaders (response, request, context.config);
    return response;
}
} // namespace orra::relay
