#pragma once

#include "Metrics.h"
#include "RelayConfig.h"

#include <StreamPacket.h>

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orra::relay
{
using Clock = std::chrono::steady_clock;
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
using SharedText = std::shared_ptr<const std::string>;

// One connected listener, as the rooms see it.
class ListenerSink
{
public:
    virtual ~ListenerSink() = default;
    virtual void deliverPacket (const SharedBytes& datagram) = 0;
    virtual void deliverText (const SharedText& message) = 0;
    virtual void disconnect() = 0;
};

// Rooms, their owners and their listeners. Lives on the I/O thread.
class RoomRegistry
{
public:
    RoomRegistry (const RelayConfig& config, Metrics& metrics);

    enum class IngestResult
    {
        forwarded,
        notOwner,
        roomLimit,
        late,
    };

    IngestResult ingest (const protocol::PacketView& packet,
                         const boost::asio::ip::udp::endpoint& sender,
                         const SharedBytes& datagram,
                         Clock::time_point now);

    enum class JoinResult
    {
        joined,
        roomLimit,
        roomFull,
        addressLimit,
    };

    static const char* toString (JoinResult result);

    // Checks the limits without joining, so a refusal can be answered in HTTP.
    JoinResult canJoin (const std::string& room, const std::string& address) const;
    JoinResult join (const std::string& room, const std::string& address, const std::shared_ptr<ListenerSink>& listener);
    void leave (const std::string& room, const std::string& address, const ListenerSink* listener);

    // The JSON message a listener gets first, and again when the stream's format changes.
    std::string helloFor (const std::string& room) const;

    // Marks silent streams idle, hands rooms of silent owners on, forgets empty rooms.
    void sweep (Clock::time_point now);

    void disconnectAll();

    std::size_t roomCount() const { return rooms.size(); }
    std::size_t listenerCount() const { return totalListeners; }

    // Every room's figures, ordered by room code.
    std::vector<std::pair<std::string, RoomFigures>> allStats() const;

private:
    struct Room
    {
        std::string code;
        std::optional<boost::asio::ip::udp::endpoint> owner;
        Clock::time_point lastPacket {};
        Clock::time_point lastActivity {};
        int64_t expectedSequence = 0;
        int32_t sampleRate = 0;
        bool live = false;
        RoomFigures stats; // listeners is filled in by allStats
        std::vector<std::shared_ptr<ListenerSink>> listeners;
    };

    static std::string helloJson (const Room& room);
    void broadcastText (Room& room, const std::string& text);

    const RelayConfig& config;
    Metrics& metrics;
    std::unordered_map<std::string, Room> rooms;
    std::unordered_map<std::string, std::size_t> listenersPerAddress;
    std::size_t totalListeners = 0;
};
} // namespace orra::relay
