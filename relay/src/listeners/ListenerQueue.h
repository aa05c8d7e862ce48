// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "core/Types.h"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <deque>
#include <vector>

namespace orra::relay
{
// One listener's messages waiting to be written, with a bound: a live
// stream cannot wait for a slow reader, so when `packetLimit` entries wait,
// the oldest waiting packet goes (never a text message, never one being
// written), and a listener that loses `maxDropsInARow` packets without a
// write completing is too slow to keep; so is one that loses more than half
// of the packets over a window four times as long, however many writes
// complete meanwhile (a reader that takes one batch now and then hears
// next to nothing).
//
// Writes take a batch: a text message alone, or the packets waiting back to
// back (up to maxPacketsPerWrite) as one binary message, which the page
// splits by each packet's own length. Under load each write then carries
// several packets instead of falling ever further behind one at a time.
class ListenerQueue
{
public:
    static constexpr std::size_t maxPacketsPerWrite = 32;

    ListenerQueue (std::size_t packetLimit, std::size_t maxDropsInARow);

    enum class Pushed
    {
        queued,
        droppedOldest, // queued, and the oldest waiting packet dropped for it
        tooSlow,       // dropped too many in a row: disconnect the listener
    };

    Pushed pushPacket (SharedBytes bytes);
    void pushText (SharedText text);

    struct Batch
    {
        bool binary = false;
        const std::vector<boost::asio::const_buffer>& buffers;
    };

    bool isWriting() const { return ! inFlight.empty(); }
    bool hasWaiting() const { return queue.size() > inFlight.size(); }
    // The next batch to write; only when nothing is being written and something waits.
    Batch startWrite();
    // The batch went out: its entries leave, and the listener is keeping up.
    void writeDone();

    std::size_t waiting() const { return queue.size() - inFlight.size(); }
    // Text messages queued, the one being written included: the session
    // stops reading its listener's requests while too many wait.
    std::size_t texts() const { return textCount; }

private:
    std::size_t lossWindow() const { return 4 * maxDropsInARow; }

    struct Message
    {
        SharedBytes binary;
        SharedText text;
    };

    const std::size_t packetLimit;
    const std::size_t maxDropsInARow;
    std::deque<Message> queue;                      // the batch being written first
    std::vector<boost::asio::const_buffer> inFlight; // one buffer per entry of the batch being written
    std::size_t dropsSinceLastWrite = 0;
    std::size_t packetsInWindow = 0;
    std::size_t dropsInWindow = 0;
    std::size_t textCount = 0;
};
} // namespace orra::relay
