// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "service/RelayServer.h"

#include <OpusFrame.h>
#include <StreamPacket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orra::relay::test
{
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// A relay on loopback with ephemeral ports, running on its own thread.
class RunningRelay
{
public:
    explicit RunningRelay (RelayConfig config = loopbackConfig())
        : server (std::make_unique<RelayServer> (std::move (config), [] (const std::string&) {})),
          thread ([this] { server->run (false); })
    {
    }

    ~RunningRelay() { stop(); }

    // As SIGTERM does: listeners are told, then the relay stops.
    void stop()
    {
        if (! thread.joinable())
            return;
        server->requestStop();
        thread.join();
    }

    static RelayConfig loopbackConfig()
    {
        RelayConfig config;
        config.udpAddress = "127.0.0.1";
        config.udpPort = 0;
        config.httpAddress = "127.0.0.1";
        config.httpPort = 0;
        config.adminPort = 0;
        // As on any machine with more than one core: listeners on two loops.
        config.threads = 2;
        // The tests send faster than real time; the packet budget has tests of its own.
        config.packetRateAllowance = 1.0e6;
        return config;
    }

    std::uint16_t udpPort() const { return server->udpPort(); }
    std::uint16_t httpPort() const { return server->httpPort(); }
    std::uint16_t adminPort() const { return server->adminPort(); }

private:
    std::unique_ptr<RelayServer> server;
    std::thread thread;
};

// Sends stream packets from one local UDP port, as one plug-in instance does;
// from another loopback address (127.0.0.2, ...) it is another machine.
class PacketSender
{
public:
    explicit PacketSender (std::uint16_t relayPort, const std::string& fromAddress = "127.0.0.1")
        : destination (asio::ip::make_address ("127.0.0.1"), relayPort)
    {
        socket.open (udp::v4());
        socket.bind ({ asio::ip::make_address (fromAddress), 0 });
    }

    // take tells streams apart: the same sequence in another take has other samples.
    static std::vector<std::uint8_t> makePacket (std::string_view room, int64_t sequence, int32_t rate = 48000, int take = 0)
    {
        std::vector<float> samples (protocol::samplesPerPacket);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<float> (sequence + 1000 * take) + static_cast<float> (i) / 1024.0f;

        return protocol::encodePacket (room, sequence, rate, samples);
    }

    std::vector<std::uint8_t> send (std::string_view room, int64_t sequence, int32_t rate = 48000, int take = 0)
    {
        auto packet = makePacket (room, sequence, rate, take);
        sendRaw (packet);
        return packet;
    }

    void sendRaw (const std::vector<std::uint8_t>& bytes) { socket.send_to (asio::buffer (bytes), destination); }

private:
    asio::io_context io;
    udp::socket socket { io };
    udp::endpoint destination;
};

// A browser's WebSocket, synchronous, with a receive timeout.
class TestListener
{
public:
    TestListener (std::uint16_t httpPort, const std::string& room, int receiveBufferBytes = 0,
                  const std::string& fromAddress = "127.0.0.1", const std::string& query = "")
    {
        auto& socket = ws.next_layer();
        socket.open (tcp::v4());
        if (receiveBufferBytes > 0)
            socket.set_option (asio::socket_base::receive_buffer_size (receiveBufferBytes));
        socket.bind ({ asio::ip::make_address (fromAddress), 0 });
        socket.connect ({ asio::ip::make_address ("127.0.0.1"), httpPort });
        setTimeout (std::chrono::seconds (5));
        ws.handshake ("127.0.0.1:" + std::to_string (httpPort), "/quelto/" + room + "/ws" + query);
    }

    struct Message
    {
        bool text = false;
        std::vector<std::uint8_t> bytes;
        std::string asText() const { return { bytes.begin(), bytes.end() }; }
    };

    std::optional<Message> next()
    {

        beast::flat_buffer buffer;
        beast::error_code error;
        ws.read (buffer, error);
        if (error)
        {
            lastError = error;
            return std::nullopt;
        }

        const auto data = static_cast<const std::uint8_t*> (buffer.data().data());
        return Message { ws.got_text(), { data, data + buffer.size() } };
    }

    // What a listener gets on joining: the room's hello, then the tier it is on.
    // Returns the hello; nullopt unless both came as text.
    std::optional<Message> joinMessages()
    {
        auto hello = next();
        const auto tier = next();
        if (! hello || ! hello->text || ! tier || ! tier->text || tier->asText().find ("\"type\":\"tier\"") == std::string::npos)
            return std::nullopt;
        tierOnJoin = tier->asText();
        return hello;
    }

    std::string tierOnJoin;

    // Reads until a text message containing needle, passing over binary
    // messages on the way. nullopt on a timeout.
    std::optional<std::string> nextTextWith (const std::string& needle)
    {
        while (true)
        {
            auto message = next();
            if (! message)
                return std::nullopt;
            if (message->text && message->asText().find (needle) != std::string::npos)
                return message->asText();
        }
    }

    void sendText (const std::string& text)
    {
        ws.text (true);
        ws.write (asio::buffer (text));
    }

    void sendBinary (const std::vector<std::uint8_t>& bytes)
    {
        ws.binary (true);
        ws.write (asio::buffer (bytes));
    }

    // The next packet or Opus frame message, skipping text messages. A binary
    // message carries one or more of them back to back.
    std::optional<std::vector<std::uint8_t>> nextPacket()
    {
        while (pending.empty())
        {
            const auto message = next();
            if (! message)
                return std::nullopt;
            if (message->text)
                continue;

            const std::span<const std::uint8_t> bytes (message->bytes);
            for (std::size_t at = 0; at < bytes.size();)
            {
                // Whatever does not start a packet is kept whole, for the caller to see.
                const auto rest = bytes.subspan (at);
                const auto length = std::min (rest.size(), std::max (protocol::packetLength (rest), protocol::opusFrameLength (rest)));
                const auto end = length == 0 ? bytes.size() : at + length;
                pending.emplace_back (bytes.begin() + (std::ptrdiff_t) at, bytes.begin() + (std::ptrdiff_t) end);
                at = end;
            }
        }

        auto packet = std::move (pending.front());
        pending.pop_front();
        return packet;
    }

    void setTimeout (std::chrono::milliseconds timeout)
    {
        timeval tv { static_cast<time_t> (timeout.count() / 1000), static_cast<suseconds_t> ((timeout.count() % 1000) * 1000) };
        setsockopt (ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof (tv));
    }

    int nativeHandle() { return ws.next_layer().native_handle(); }

    // Why the last read ended, and the close frame's code if the relay sent one.
    beast::error_code lastError;
    websocket::close_reason closeReason() const { return ws.reason(); }

private:
    asio::io_context io;
    websocket::stream<tcp::socket> ws { io };
    std::deque<std::vector<std::uint8_t>> pending;
};

// One plain HTTP/1.1 request; returns the response.
inline http::response<http::string_body> httpGet (std::uint16_t port, const std::string& target,
                                                  http::verb method = http::verb::get,
                                                  const std::string& fromAddress = "127.0.0.1",
                                                  const std::string& forwardedFor = "")
{
    asio::io_context io;
    tcp::socket socket (io);
    socket.open (tcp::v4());
    socket.bind ({ asio::ip::make_address (fromAddress), 0 });
    socket.connect ({ asio::ip::make_address ("127.0.0.1"), port });
    http::request<http::empty_body> request { method, target, 11 };
    request.set (http::field::host, "127.0.0.1");
    if (! forwardedFor.empty())
        request.set ("X-Forwarded-For", forwardedFor);
    request.keep_alive (false);
    http::write (socket, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip (method == http::verb::head); // a HEAD answer has a length but no body
    http::read (socket, buffer, parser);
    return parser.release();
}

inline std::uint64_t metricValue (const std::string& metrics, const std::string& name)
{
    const auto at = metrics.find ("\n" + name + " ");
    if (at == std::string::npos)
        return 0;
    return std::stoull (metrics.substr (at + name.size() + 2));
}
} // namespace orra::relay::test
