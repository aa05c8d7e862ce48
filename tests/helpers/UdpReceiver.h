// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace orra::test
{
// Collects every datagram sent to 127.0.0.1:<port> on its own thread; port 0
// takes an ephemeral one. isBound() says whether the port could be taken.
class UdpReceiver final : private juce::Thread
{
public:
    explicit UdpReceiver (int port = 0) : juce::Thread ("test UDP receiver")
    {
        bound = socket.bindToPort (port, "127.0.0.1");

        // Room for bursts while this thread is descheduled; root may exceed rmem_max.
        const int bytes = 8 * 1024 * 1024;
        if (setsockopt (socket.getRawSocketHandle(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof (bytes)) != 0)
            setsockopt (socket.getRawSocketHandle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof (bytes));

        startThread();
    }

    // The exit flag is set first, so that when the shutdown ends a wait in progress the loop sees
    // it and leaves. The thread is stopped here, before the socket, mutex and list it uses are
    // destroyed.
    ~UdpReceiver() override
    {
        signalThreadShouldExit();
        socket.shutdown();
        stopThread (2000);
    }

    int getPort() const { return socket.getBoundPort(); }
    bool isBound() const { return bound; }

    // Hands over the datagrams in the order they were read and leaves the list empty, so each one
    // is returned once.
    std::vector<std::vector<std::uint8_t>> take()
    {
        const std::scoped_lock lock (mutex);
        return std::exchange (datagrams, {});
    }

    std::size_t count() const
    {
        const std::scoped_lock lock (mutex);
        return datagrams.size();
    }

private:
    void run() override
    {
        // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
        std::vector<std::uint8_t> buffer (70000);

        while (! threadShouldExit())
        {
            // The 20 ms limit lets the loop look at the exit flag even when nothing arrives. A
            // timeout or an error goes round again.
            if (socket.waitUntilReady (true, 20) != 1)
                continue;

            const auto bytes = socket.read (buffer.data(), static_cast<int> (buffer.size()), false);

            if (bytes > 0)
            {
                // The lock covers only the append, so take() and count() do not wait while the
                // thread waits for data.
                const std::scoped_lock lock (mutex);
                datagrams.emplace_back (buffer.begin(), buffer.begin() + bytes);
            }
        }
    }

    juce::DatagramSocket socket { false };
    bool bound = false;
    mutable std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> datagrams;
};
} // namespace orra::test
