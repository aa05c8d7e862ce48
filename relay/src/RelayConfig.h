#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orra::relay
{
struct RelayConfig
{
    std::string udpAddress = "0.0.0.0";
    std::uint16_t udpPort = 54321;
    std::string httpAddress = "0.0.0.0";
    std::uint16_t httpPort = 8080;

    // HTTPS and WSS when both are given.
    std::string tlsCertificateFile;
    std::string tlsPrivateKeyFile;

    // Serve the listener page's files from here instead of the copies built in.
    std::string webDirectory;

    std::size_t maxRooms = 1000;
    std::size_t maxListenersPerRoom = 2000;
    std::size_t maxListenersPerAddress = 64;
    // Datagrams above this are dropped unread; it bounds the room code at ~6 kB.
    std::size_t maxDatagramBytes = 8192;
    std::size_t maxWebSocketMessageBytes = 1024;

    // Packets waiting per listener (96 is half a second at 48 kHz).
    std::size_t listenerQueuePackets = 96;
    // A listener that loses this many packets in a row without a write
    // completing is too slow and is disconnected (about 5 s at 48 kHz).
    std::size_t listenerMaxDrops = 960;

    std::chrono::milliseconds ownerTimeout { 5000 };
    std::chrono::milliseconds streamIdleAfter { 1500 };
    std::chrono::milliseconds roomIdleTimeout { 60000 };
    std::chrono::milliseconds summaryInterval { 30000 };

    bool usesTls() const { return ! tlsCertificateFile.empty() && ! tlsPrivateKeyFile.empty(); }
};
} // namespace orra::relay
