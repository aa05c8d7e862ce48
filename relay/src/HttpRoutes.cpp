/*
 * Answers the relay's plain HTTP requests and picks room codes out of request targets. respond
 * checks the method first, then tries the health check, the metrics, and last the page or one of
 * its static files; what is left gets a 404. The page and WebSocket parsers share one room check,
 * so both accept the same codes. Replies other than the 405 go through one closing step that takes
 * the body off for HEAD.
 */
#include "HttpRoutes.h"
#include "WebAssets.h"

#include <StreamPacket.h>

namespace orra::relay
{
namespace http = boost::beast::http;

namespace
{
constexpr std::string_view roomPrefix = "/quelto/";
constexpr std::string_view staticPrefix = "/static/";
constexpr std::string_view webSocketSuffix = "/ws";

std::string_view withoutQuery (std::string_view target)
{
    // Without a '?' find gives npos and substr keeps the whole target. The result is a view into
    // the caller's string and must not outlive it.
    return target.substr (0, target.find ('?'));
}

std::optional<std::string> roomFrom (std::string_view code)
{
    if (! protocol::isValidRoomCode (code))
        return std::nullopt;
    return std::string (code);
}

void addIsolationHeaders (http::response<http::string_body>& response)
{
    // Cross-origin isolation lets the page share a ring buffer with its audio worklet.
    response.set ("Cross-Origin-Opener-Policy", "same-origin");
    response.set ("Cross-Origin-Embedder-Policy", "require-corp");
    response.set ("Cross-Origin-Resource-Policy", "same-origin");
    response.set ("X-Content-Type-Options", "nosniff");
}
} // namespace

std::optional<std::string> pageRoomFromTarget (std::string_view target)
{
    auto path = withoutQuery (target);
    if (! path.starts_with (roomPrefix))
        return std::nullopt;

    path.remove_prefix (roomPrefix.size());
    // One trailing slash is tolerated: /quelto/abc/ and /quelto/abc both give abc. A second slash
    // stays in the code and fails the room check.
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
    response.keep_alive (keepAlive);
    response.body() = std::move (body);
    // Derives Content-Length from the body, so it has to come after the body is set.
    response.prepare_payload();
    return response;
}

http::response<http::string_body> respond (const http::request<http::empty_body>& request, ServerContext& context)
{
    const auto version = request.version();
    const auto keepAlive = request.keep_alive();

    if (request.method() != http::verb::get && request.method() != http::verb::head)
    {
        auto response = plainResponse (http::status::method_not_allowed, "method not allowed\n", version, keepAlive);
        response.set (http::field::allow, "GET, HEAD");
        return response;
    }

    const auto target = request.target();
    const auto path = withoutQuery (std::string_view (target.data(), target.size()));

    auto finish = [&request] (http::response<http::string_body> response)
    {
        // A HEAD reply reports the length a GET would have: it is read before the body is cleared
        // and set again afterwards, so /healthz still says 3.
        if (request.method() == http::verb::head)
        {
            const auto length = response.body().size();
            response.body().clear();
            response.content_length (length);
        }
        return response;
    };

    if (path == "/healthz")
        return finish (plainResponse (http::status::ok, "ok\n", version, keepAlive));

    if (path == "/metrics")
    {
        auto response = plainResponse (http::status::ok,
                                       context.metrics.render (context.registry.listenerCount(), context.registry.allStats()),
                                       version, keepAlive);
        // Replaces the type plainResponse set; the version belongs to the Prometheus text format.
        response.set (http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        return finish (std::move (response));
    }

    // The page for any valid room, or one of the page's own files by name.
    std::optional<std::string> assetName;

    // The code only decides whether the page is served: each valid room gets the same index.html,
    // whether or not the registry knows the room.
    if (pageRoomFromTarget (path))
        assetName = "index.html";
    else if (path.starts_with (staticPrefix))
        assetName = std::string (path.substr (staticPrefix.size()));

    // A name that loadAsset has nothing for falls through to the 404 below.
    if (assetName)
        if (const auto body = loadAsset (*assetName, context.config.webDirectory))
        {
            auto response = plainResponse (http::status::ok, *body, version, keepAlive);
            response.set (http::field::content_type, contentTypeOf (*assetName));
            response.set (http::field::cache_control, "no-cache");
            addIsolationHeaders (response);
            return finish (std::move (response));
        }

    return finish (plainResponse (http::status::not_found, "not found\n", version, keepAlive));
}
} // namespace orra::relay
