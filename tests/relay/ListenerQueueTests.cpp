// SPDX-License-Identifier: AGPL-3.0-or-later
// One listener's queue: order, batches, drop-oldest and the slow listener.
#include "listeners/ListenerQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orra::relay;
using Pushed = ListenerQueue::Pushed;

namespace
{
// Packets are one byte, their number; texts are "t" and their number.
struct Step
{
    enum Kind
    {
        packet,
        text,
        write,
        written,
    } kind;
    int number = 0;                    // packet and text
    Pushed expected = Pushed::queued;  // packet
    std::string batch = {};            // write: "p1 p2", "t1"
};

std::string describe (const ListenerQueue::Batch& batch)
{
    std::string out;
    for (const auto& buffer : batch.buffers)
    {
        const auto* bytes = static_cast<const char*> (buffer.data());
        out += (out.empty() ? "" : " ")
               + (batch.binary ? "p" + std::to_string (static_cast<int> (bytes[0])) : std::string (bytes, buffer.size()));
    }
    return out;
}

Step p (int number, Pushed expected = Pushed::queued) { return { Step::packet, number, expected }; }
Step t (int number) { return { Step::text, number }; }
Step w (std::string batch) { return { Step::write, 0, Pushed::queued, std::move (batch) }; }
Step done() { return { Step::written }; }
} // namespace

TEST (ListenerQueue, KeepsOrderBatchesPacketsAndDropsTheOldestWaitingPacket)
{
    struct Case
    {
        const char* name;
        std::size_t limit;
        std::size_t maxDrops;
        std::vector<Step> steps;
    };

    std::vector<Step> forty;
    std::string firstBatch, secondBatch;
    for (int i = 1; i <= 40; ++i)
    {
        forty.push_back (p (i));
        (i <= 32 ? firstBatch : secondBatch) += (i == 1 || i == 33 ? "p" : " p") + std::to_string (i);
    }
    forty.insert (forty.end(), { w (firstBatch), done(), w (secondBatch) });

    const Case cases[] = {
        { "packets waiting back to back go as one message", 8, 100, { p (1), p (2), p (3), w ("p1 p2 p3"), done() } },
        { "a text goes alone and keeps its place among packets", 8, 100,
          { p (1), t (1), p (2), w ("p1"), done(), w ("t1"), done(), w ("p2") } },
        { "full: the oldest waiting packet goes, not the one being written", 2, 100,
          { p (1), w ("p1"), p (2), p (3), p (4, Pushed::droppedOldest), done(), w ("p3 p4") } },
        { "full: a text is never the one that goes", 2, 100,
          { t (1), p (1), p (2, Pushed::droppedOldest), w ("t1"), done(), w ("p2") } },
        { "drops in a row make a listener too slow; a completed write starts the count again", 1, 3,
          { p (1), p (2, Pushed::droppedOldest), p (3, Pushed::droppedOldest), w ("p3"), done(), p (4),
            p (5, Pushed::droppedOldest), p (6, Pushed::droppedOldest), p (7, Pushed::tooSlow) } },
        { "a write carries at most 32 packets", 100, 100, forty },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ListenerQueue queue (c.limit, c.maxDrops);
        for (std::size_t i = 0; i < c.steps.size(); ++i)
        {
            SCOPED_TRACE ("step " + std::to_string (i));
            const auto& step = c.steps[i];
            switch (step.kind)
            {
                case Step::packet:
                    EXPECT_EQ (queue.pushPacket (std::make_shared<const std::vector<std::uint8_t>> (1, (std::uint8_t) step.number)),
                               step.expected);
                    break;
                case Step::text:
                    queue.pushText (shareText ("t" + std::to_string (step.number)));
                    break;
                case Step::write:
                    ASSERT_FALSE (queue.isWriting());
                    ASSERT_TRUE (queue.hasWaiting());
                    EXPECT_EQ (describe (queue.startWrite()), step.batch);
                    EXPECT_TRUE (queue.isWriting());
                    break;
                case Step::written:
                    queue.writeDone();
                    break;
            }
        }
    }
}

// The session reads no more requests from a listener while this many texts wait.
// A reader that takes one batch now and then resets "in a row" each time,
// yet hears a few packets in a hundred: it is too slow all the same, once
// it has lost more than half of a window's packets. One that keeps up but
// loses a few on a bad moment is kept.
TEST (ListenerQueue, AReaderThatTakesABatchNowAndThenIsTooSlowAllTheSame)
{
    const struct
    {
        const char* name;
        int packetsBetweenWrites;
        bool tooSlow;
    } cases[] = {
        { "a write every 900 packets (the limit is 960 in a row)", 900, true },
        { "a write every 48 packets (32 a write: a third lost)", 48, false },
    };
    for (const auto& c : cases)
    {
        ListenerQueue queue (96, 960);
        bool tooSlow = false;
        for (int packet = 1; packet <= 20'000 && ! tooSlow; ++packet)
        {
            tooSlow = queue.pushPacket (std::make_shared<const std::vector<std::uint8_t>> (1, std::uint8_t (packet))) == Pushed::tooSlow;
            if (packet % c.packetsBetweenWrites == 0 && ! queue.isWriting())
            {
                queue.startWrite();
                queue.writeDone();
            }
        }
        EXPECT_EQ (tooSlow, c.tooSlow) << c.name;
    }
}

TEST (ListenerQueue, CountsTheTextsWaitingUntilEachIsWritten)
{
    ListenerQueue queue (8, 100);
    queue.pushText (shareText ("t1"));
    queue.pushPacket (std::make_shared<const std::vector<std::uint8_t>> (1, 1));
    queue.pushText (shareText ("t2"));
    EXPECT_EQ (queue.texts(), 2u);
    queue.startWrite();
    EXPECT_EQ (queue.texts(), 2u) << "a text being written still waits";
    queue.writeDone();
    EXPECT_EQ (queue.texts(), 1u);
    queue.startWrite(); // the packet
    queue.writeDone();
    EXPECT_EQ (queue.texts(), 1u);
    queue.startWrite();
    queue.writeDone();
    EXPECT_EQ (queue.texts(), 0u);
}
