// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace orra::relay
{
// Where the cluster's nodes record which of them owns each room (NATS
// JetStream's key-value bucket in production). Whatever answers a claim is
// a round trip away.
class OwnershipStore
{
public:
    enum class Answer
    {
        ours,
        theirs,      // another node holds it
        unavailable, // the store could not be asked
    };

    struct Result
    {
        Answer answer = Answer::unavailable;
        std::uint64_t revision = 0; // of this node's entry, when ours
    };

    virtual ~OwnershipStore() = default;

    // Whether asking is worth it now: connected, and the store open.
    virtual bool isAvailable() const = 0;

    // The source a node feeds a room from, named in its claim: another
    // node takes the room from a claim that names the same address once it
    // has been quiet for the grace (a restarted plug-in that reached
    // another node), from one naming another address never while it stands.
    struct Source
    {
        std::string address;
        std::chrono::milliseconds quietFor {}; // since its last packet
    };

    // Takes the room if nobody holds it, or keeps it when heldRevision is
    // this node's entry. answered runs later, on the control loop.
    virtual void claim (const std::string& room, std::uint64_t heldRevision, const Source& source,
                        std::function<void (Result)> answered) = 0;
};
} // namespace orra::relay
