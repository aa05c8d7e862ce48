// SPDX-License-Identifier: AGPL-3.0-or-later
#include "helpers/TestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// Exercises the room code through its setter and getter alone. The setter lowers the case, removes
// everything except letters a to z, digits, hyphen and underscore, and stores "default" when
// nothing is left. The other tests check that length is not limited and that a reader on another
// thread gets a whole code while it is being replaced.
TEST (RoomCode, IsSanitisedToTheSafeAlphabet)
{
    struct CodeCase
    {
        juce::String input;
        juce::String stored;
    };

    // Characters outside the alphabet are dropped, not replaced, even inside the text: "Room
    // Code!" becomes "roomcode". The literal before "COLE" is split because a hex escape takes in
    // every hex digit that follows, and C is one.
    const CodeCase cases[] = {
        { " My-Room_01 ", "my-room_01" },
        { "Room Code!", "roomcode" },
        { "DEFAULT", "default" },
        { "a.b/c?d#e", "abcde" },
        { "", "default" },
        { "   ", "default" },
        { "!!!", "default" },
        { "\t\nstudio\r\n", "studio" },
        { juce::String (juce::CharPointer_UTF8 ("\xc3\x89" "COLE")), "cole" },
        { juce::String (juce::CharPointer_UTF8 ("caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x8e\xb5")), "caf--" },
        { "../../etc/passwd", "etcpasswd" },
        { "a'; DROP TABLE rooms;--", "adroptablerooms--" },
        { "<script>x</script>", "scriptxscript" },
    };

    // One processor serves all rows, so a row that expects "default" after "abcde" shows that the
    // fallback replaces the old code.
    OrraQueltoAudioProcessor processor;
    EXPECT_EQ (processor.getRoomCode(), "default");

    for (const auto& c : cases)
    {
        processor.setRoomCode (c.input);
        EXPECT_EQ (processor.getRoomCode(), c.stored) << c.input;
    }
}

TEST (RoomCode, HasNoLengthLimit)
{
    OrraQueltoAudioProcessor processor;
    const auto longCode = juce::String::repeatedString ("ab-_9", 100);
    processor.setRoomCode (longCode);
    EXPECT_EQ (processor.getRoomCode(), longCode);
    EXPECT_EQ (processor.getRoomCode().length(), 500);
}

TEST (RoomCode, ReadersNeverSeeATornOrEmptyCode)
{
    OrraQueltoAudioProcessor processor;
    const juce::String shortCode ("a");
    // The lengths 1 and 300 differ so much that a mix of the two codes would match neither.
    const auto longCode = juce::String::repeatedString ("z", 300);

    std::atomic<bool> done { false };
    std::atomic<int> bad { 0 };

    std::thread reader ([&]
    {
        while (! done.load())
        {
            const auto code = processor.getRoomCode();
            // The default is allowed too, since the reader may run before the first set.
            if (code != shortCode && code != longCode && code != "default")
                bad.fetch_add (1);
        }
    });

    for (int i = 0; i < 20000; ++i)
        processor.setRoomCode ((i % 2) == 0 ? shortCode : longCode);

    done.store (true);
    // Joining first makes the count final and keeps the captured locals alive for the reader.
    reader.join();
    EXPECT_EQ (bad.load(), 0);
}
