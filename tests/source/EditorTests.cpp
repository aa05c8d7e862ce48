// SPDX-License-Identifier: AGPL-3.0-or-later
#include "helpers/EditorTestAccess.h"
#include "helpers/TestHelpers.h"
#include "helpers/UdpReceiver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace orra::test;

namespace
{
// Expected links are built from this build-time macro instead of a literal address, so the
// comparisons below hold for whichever base the tests are compiled with.
const juce::String baseUrl (ORRA_LISTENER_PAGE_BASE_URL);

// Gives each test its own processor with one open editor. Members are initialised in declaration
// order and depend on it: the processor needs the sink's port, the editor needs the processor, and
// both the typed reference and the access helper point into the editor that editorHolder owns.
// Reordering them would use objects that do not exist yet.
struct EditorFixture : ::testing::Test
{
    UdpReceiver packetSink; // whatever the processor streams stays within the test
    OrraQueltoAudioProcessor processor { StreamDestination { "127.0.0.1", packetSink.getPort() } };
    std::unique_ptr<juce::AudioProcessorEditor> editorHolder { processor.createEditorIfNeeded() };
    OrraQueltoAudioProcessorEditor& editor { dynamic_cast<OrraQueltoAudioProcessorEditor&> (*editorHolder) };
    OrraQueltoEditorTestAccess access { editor };

    // Closes the editor while the processor is still alive, and only then releases the processor.
    // A test may already have reset editorHolder itself; a second reset does nothing.
    ~EditorFixture() override
    {
        editorHolder.reset();
        processor.releaseResources();
    }

    // Sets the displayed figures directly, with no audio and no tick, then paints into an image of
    // the editor's own size, so pixel coordinates equal editor coordinates. Calling paint() draws
    // the editor alone, not its child components, so labels and buttons cannot hide the pixels
    // being measured.
    juce::Image render (float input, float output, int bufferMs)
    {
        access.setDisplayed (input, output, bufferMs);
        juce::Image image (juce::Image::ARGB, 560, 610, true);
        juce::Graphics g (image);
        editor.paint (g);
        return image;
    }
};

bool isSuffixCharacter (juce::juce_wchar c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A generated code is the base, a hyphen and four suffix characters: base "room" gives 9
// characters, with indices 5 to 8 checked as lower-case ASCII letters or digits. A failed ASSERT
// here leaves only this helper; the calling test carries on.
void expectGeneratedCode (const juce::String& code, const juce::String& expectedBase)
{
    ASSERT_EQ (code.length(), expectedBase.length() + 5) << code;
    EXPECT_TRUE (code.startsWith (expectedBase + "-")) << code;
    for (int i = expectedBase.length() + 1; i < code.length(); ++i)
        EXPECT_TRUE (isSuffixCharacter (code[i])) << code;
}

// How many pixels of a row, from x0 up to x1, are (nearly) this colour.
int countNear (const juce::Image& image, int y, int x0, int x1, juce::Colour colour)
{
    // x1 is exclusive. A pixel counts when each colour channel differs by less than 24, which
    // leaves room for slight shading but drops strongly blended edges. The channels are promoted
    // to int before subtracting, so a negative difference reaches std::abs intact.
    int count = 0;
    for (int x = x0; x < x1; ++x)
    {
        const auto pixel = image.getPixelAt (x, y);
        if (std::abs (pixel.getRed() - colour.getRed()) < 24 && std::abs (pixel.getGreen() - colour.getGreen()) < 24
            && std::abs (pixel.getBlue() - colour.getBlue()) < 24)
            ++count;
    }
    return count;
}

// Both fill colours differ from the trough colour (10, 14, 32) by more than the 24 allowed in
// countNear on every channel, so an empty trough pixel is not counted as fill.
const auto meterBlue = juce::Colour::fromRGB (40, 180, 255);
const auto fillViolet = juce::Colour::fromRGB (120, 70, 255);
} // namespace

TEST_F (EditorFixture, StartsWithTheProcessorsStateAndFixedLayout)
{
    EXPECT_EQ (editor.getWidth(), 560);
    EXPECT_EQ (editor.getHeight(), 610);
    EXPECT_FALSE (editor.isResizable());
    EXPECT_EQ (access.title().getText(), "Orra Quelto");
    EXPECT_EQ (access.maker().getText(), "by Orra Vintel");
    EXPECT_EQ (access.roomCaption().getText(), "Room Code");
    EXPECT_EQ (access.startButton().getButtonText(), "Start Stream");
    EXPECT_EQ (access.stopButton().getButtonText(), "Stop Stream");
    EXPECT_EQ (access.generateButton().getButtonText(), "Generate Room");
    EXPECT_EQ (access.copyButton().getButtonText(), "Copy Link");
    EXPECT_EQ (access.roomField().getText(), "default");
    EXPECT_EQ (access.link().getText(), "Link: " + baseUrl + "default");
    EXPECT_EQ (access.buffer().getText(), "Buffer: 0 ms");
    EXPECT_EQ (access.reader().getText(), "Reader: Idle");
    EXPECT_EQ (access.status().getText(), "Status: Offline");
    EXPECT_TRUE (access.startButton().isEnabled());
    EXPECT_FALSE (access.stopButton().isEnabled());

    // These exact rectangles pin the layout. The meter and buffer bar areas below have no
    // component of their own, and the painting tests sample pixels inside them, so moving either
    // area means updating those coordinates too.
    EXPECT_EQ (access.title().getBounds(), juce::Rectangle<int> (28, 28, 504, 48));
    EXPECT_EQ (access.roomField().getBounds(), juce::Rectangle<int> (194, 220, 310, 34));
    EXPECT_EQ (access.status().getBounds(), juce::Rectangle<int> (42, 565, 476, 30));

    // No child overlaps another, and none covers the meters or the buffer bar.
    const juce::Rectangle<int> meters (42, 390, 476, 70), bufferBar (42, 505, 476, 18);
    // Compares direct children only. Each pair is visited in both orders, which is redundant but
    // keeps the loop simple.
    for (auto* child : editor.getChildren())
    {
        EXPECT_FALSE (child->getBounds().intersects (meters));
        EXPECT_FALSE (child->getBounds().intersects (bufferBar));
        for (auto* other : editor.getChildren())
        {
            if (other != child)
            {
                EXPECT_FALSE (child->getBounds().intersects (other->getBounds()));
            }
        }
    }
}

TEST (Editor, OpensOnAStreamingProcessorShowingItsState)
{
    OrraQueltoAudioProcessor processor;
    // The code is set and the stream started before an editor exists, so the new editor has to
    // read both from the processor when it opens. The mixed-case code comes back in lower case.
    processor.setRoomCode ("Late-Night");
    processor.startTestStream();

    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditorIfNeeded());
    OrraQueltoEditorTestAccess access (dynamic_cast<OrraQueltoAudioProcessorEditor&> (*editor));
    EXPECT_EQ (access.status().getText(), "Status: Streaming");
    EXPECT_FALSE (access.startButton().isEnabled());
    EXPECT_TRUE (access.stopButton().isEnabled());
    EXPECT_EQ (access.roomField().getText(), "late-night");

    // Unprepared: the switch is on, but the reader idles.
    access.tick();
    EXPECT_EQ (access.reader().getText(), "Reader: Idle");
    editor.reset();
    processor.stopTestStream();
}

TEST_F (EditorFixture, TickShowsTheProcessorsFigures)
{
    processor.prepareToPlay (48000.0, 512);
    // 48000 * 48 / 100 is 23040 samples, which at 48 kHz is 480 ms. The zero gain then wipes the
    // ramp, leaving silence but for one sample of 0.25 on the first channel.
    auto block = makeRampBuffer (2, 48000 * 48 / 100, 0.0f); // 480 ms
    block.applyGain (0.0f);
    block.setSample (0, 0, 0.25f);
    process (processor, block);

    // The stream has not been started, so the whole 480 ms is expected to be still buffered and
    // the reader idle.
    access.tick();
    EXPECT_EQ (access.buffer().getText(), "Buffer: 480 ms");
    EXPECT_EQ (access.reader().getText(), "Reader: Idle");

    // The host releases while streaming: the next tick shows it without any click.
    access.startButton().onClick();
    // Calling onClick directly runs the handler synchronously, so the status is right without a
    // tick. The release that follows does not go through the editor, which is why it needs one.
    EXPECT_EQ (access.status().getText(), "Status: Streaming");
    processor.releaseResources();
    access.tick();
    EXPECT_EQ (access.status().getText(), "Status: Offline");
    EXPECT_TRUE (access.startButton().isEnabled());
    EXPECT_FALSE (access.stopButton().isEnabled());
    EXPECT_EQ (access.buffer().getText(), "Buffer: 0 ms");
}

TEST_F (EditorFixture, StartAndStopUpdateAtOnceAndOnlyTheButtonThatCanActIsEnabled)
{
    // No tick is made in this test: the handlers themselves must refresh the status and the
    // buttons. The processor is unprepared, so starting here only turns the switch on.
    access.startButton().onClick();
    EXPECT_TRUE (processor.isTestStreamRunning());
    EXPECT_EQ (access.status().getText(), "Status: Streaming");
    EXPECT_FALSE (access.startButton().isEnabled());

    // Only the button that can act is enabled; the framework ignores clicks on the other.
    EXPECT_TRUE (access.stopButton().isEnabled());

    access.stopButton().onClick();
    EXPECT_FALSE (processor.isTestStreamRunning());
    EXPECT_EQ (access.status().getText(), "Status: Offline");
    EXPECT_FALSE (access.stopButton().isEnabled());
    EXPECT_TRUE (access.startButton().isEnabled());
}

TEST_F (EditorFixture, GenerateRoomBuildsACodeFromTheField)
{
    struct GenerateCase
    {
        juce::String field;
        juce::String base;
    };

    // The base is the field in lower case, without characters outside the code's alphabet and
    // without an existing suffix: "studio-ab12" gives "studio". When nothing is left, as with
    // blanks or "-abc", the base is "room". The last row is a 32-character base, which must not be
    // shortened to make room for the suffix.
    const GenerateCase cases[] = {
        { "", "room" },
        { "   ", "room" },
        { "Studio_B", "studio_b" },
        { "studio-ab12", "studio" },
        { "-abc", "room" },
        { "Mix Down!", "mixdown" },
        { juce::String::repeatedString ("abcd", 8), juce::String::repeatedString ("abcd", 8) },
    };

    for (const auto& c : cases)
    {
        // The silent setText leaves the processor holding the previous round's code, so a matching
        // base shows that the generator reads the field and not the stored code.
        access.roomField().setText (c.field, juce::dontSendNotification);
        access.generateButton().onClick();

        // The suffix is not known in advance, so the field and the link are compared with what the
        // processor stored.
        const auto stored = processor.getRoomCode();
        expectGeneratedCode (stored, c.base);
        EXPECT_EQ (access.roomField().getText(), stored);
        EXPECT_EQ (access.link().getText(), "Link: " + baseUrl + stored);
        EXPECT_EQ (access.status().getText(), "Status: Room generated");
    }

    // The 32-character field limit is for typing only; a generated code shows whole.
    EXPECT_EQ (access.roomField().getText().length(), 37);
}

TEST_F (EditorFixture, TypingStoresTheSanitisedCodeKeystrokeByKeystroke)
{
    // The field opens with "default" in it, and typed text would be added to that, so it is
    // emptied first without notifying the processor.
    access.roomField().setText ({}, juce::dontSendNotification);
    access.typeIntoRoomField ("MyRoom");
    // The field keeps the case as typed; only the stored code and the link are in lower case.
    EXPECT_EQ (access.roomField().getText(), "MyRoom");
    EXPECT_EQ (processor.getRoomCode(), "myroom");
    EXPECT_EQ (access.link().getText(), "Link: " + baseUrl + "myroom");

    // Pasted text is filtered to the field's alphabet and cut at 32 characters.
    access.roomField().setText ({}, juce::dontSendNotification);
    // The space, the accented letter and the slash are dropped, leaving "abc"; 29 of the 100 x's
    // then fill the field to 32 characters.
    access.typeIntoRoomField (juce::String (juce::CharPointer_UTF8 ("a b\xc3\xa9/c")) + juce::String::repeatedString ("x", 100));
    EXPECT_EQ (access.roomField().getText().length(), 32);
    EXPECT_TRUE (access.roomField().getText().startsWith ("abcxxx"));
    EXPECT_EQ (processor.getRoomCode(), access.roomField().getText());

    // Clearing the field stores the default code and leaves the field empty.
    access.roomField().setText ({}, juce::dontSendNotification);
    // The silent setText does not run the change handler, so it is called by hand to act as the
    // user clearing the field.
    access.roomField().onTextChange();
    EXPECT_EQ (processor.getRoomCode(), "default");
    EXPECT_EQ (access.roomField().getText(), "");
    EXPECT_TRUE (access.link().getText().endsWith ("default"));

    // Return gives the focus away and changes nothing else.
    const auto linkBefore = access.link().getText();
    access.roomField().onReturnKey();
    EXPECT_EQ (access.link().getText(), linkBefore);
    EXPECT_EQ (processor.getRoomCode(), "default");
}

TEST_F (EditorFixture, ReopenedEditorShowsTheStoredLowerCaseCode)
{
    // The field is not cleared here, so the letters land after the initial "default", giving
    // "defaultabc".
    access.typeIntoRoomField ("ABC");
    // The first editor must be gone before the next call, because createEditorIfNeeded returns the
    // active editor if there is one. From here the fixture's editor and access refer to a
    // destroyed object; use only the new ones.
    editorHolder.reset();

    std::unique_ptr<juce::AudioProcessorEditor> reopened (processor.createEditorIfNeeded());
    OrraQueltoEditorTestAccess again (dynamic_cast<OrraQueltoAudioProcessorEditor&> (*reopened));
    EXPECT_EQ (again.roomField().getText(), "defaultabc");
}

TEST_F (EditorFixture, CopyLinkCopiesTheBareLinkOfTheStoredCode)
{
    access.roomField().setText ({}, juce::dontSendNotification);
    access.typeIntoRoomField ("LOUD");
    access.copyButton().onClick();

    // The status is checked before looking for a display, so this part is tested even where the
    // clipboard check is skipped.
    EXPECT_EQ (access.status().getText(), "Status: Listener link copied");
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr)
        EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), baseUrl + "loud");
    else
        GTEST_SKIP() << "no X display: run under xvfb-run to check the clipboard";
}

TEST_F (EditorFixture, TransientStatusHoldsThenReturnsToTheStreamState)
{
    access.generateButton().onClick();
    access.tick();
    EXPECT_EQ (access.status().getText(), "Status: Room generated");

    // Ends the holding time by hand instead of waiting for it; the next tick is what puts the
    // stream state back.
    access.expireTransientStatus();
    access.tick();
    EXPECT_EQ (access.status().getText(), "Status: Offline");

    // Start replaces a transient message at once.
    access.copyButton().onClick();
    access.startButton().onClick();
    EXPECT_EQ (access.status().getText(), "Status: Streaming");
    access.stopButton().onClick();
}

TEST (EditorText, DecibelReadout)
{
    struct DbCase
    {
        float level;
        const char* text;
    };

    // Levels follow 20 * log10(level), capped at 0 dB. The two close values straddle the floor:
    // 0.0000112 is about -99.02 dB and reads "-inf", while 0.00001123 is about -98.99 dB and
    // rounds to "-99.0". 0.999 is about -0.009 dB, so it keeps its minus sign. NaN and negative
    // levels read as silence.
    const DbCase cases[] = {
        { 0.0f, "-inf dB" },
        { 0.00001f, "-inf dB" },
        { 0.0000112f, "-inf dB" },
        { 0.00001123f, "-99.0 dB" },
        { 0.5f, "-6.0 dB" },
        { 0.1f, "-20.0 dB" },
        { 0.70710678f, "-3.0 dB" },
        { 1.0f, "0.0 dB" },
        { 2.0f, "0.0 dB" },
        { 0.999f, "-0.0 dB" },
        { -0.5f, "-inf dB" },
        { std::numeric_limits<float>::quiet_NaN(), "-inf dB" },
        { std::numeric_limits<float>::infinity(), "0.0 dB" },
        { -std::numeric_limits<float>::infinity(), "-inf dB" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (OrraQueltoAudioProcessorEditor::decibelText (c.level), c.text) << c.level;
}

TEST_F (EditorFixture, PaintsMeterBarsInProportionToTheLevel)
{
    struct MeterCase
    {
        float level;
        int expectedWidth; // of the solid part of the bar along its middle row
    };

    // The trough's inner width is 221 pixels from x = 46 (input) and x = 293 (output).
    const MeterCase cases[] = {
        { 0.0f, 0 }, { 0.5f, 110 }, { 1.0f, 221 }, { 2.0f, 221 }, { -1.0f, 0 },
        { std::numeric_limits<float>::quiet_NaN(), 0 },
    };

    for (const auto& c : cases)
    {
        // Both meters get the same level but are counted separately. Each scanned range is a few
        // pixels wider than the 221-pixel trough, so a bar drawn past its end would be counted
        // too. Half level is 110.5 pixels, hence the tolerance of 1.
        const auto image = render (c.level, c.level, 0);
        // Row 427 lies below the bar's rounded corners and above the decibel text.
        EXPECT_NEAR (countNear (image, 427, 42, 272, meterBlue), c.expectedWidth, 1) << c.level;
        EXPECT_NEAR (countNear (image, 427, 289, 519, meterBlue), c.expectedWidth, 1) << c.level;
    }
}

TEST_F (EditorFixture, PaintsTheBufferBarFullAtOneSecond)
{
    struct BarCase
    {
        int bufferMs;
        int expectedWidth;
    };

    // Inner width 470 pixels from x = 45.
    const BarCase cases[] = { { 0, 0 }, { 500, 235 }, { 1000, 470 }, { 9999, 470 }, { -20, 0 } };

    for (const auto& c : cases)
    {
        const auto image = render (0.0f, 0.0f, c.bufferMs);
        // Row 514 is the middle of the bar, which spans rows 505 to 522.
        EXPECT_NEAR (countNear (image, 514, 42, 519, fillViolet), c.expectedWidth, 1) << c.bufferMs;
    }
}

TEST_F (EditorFixture, PaintsThePalette)
{
    const auto image = render (0.0f, 0.0f, 0);
    EXPECT_EQ (image.getPixelAt (5, 5), juce::Colour::fromRGB (4, 5, 13));
    // Empty trough, away from its text.
    EXPECT_EQ (image.getPixelAt (60, 426), juce::Colour::fromRGB (10, 14, 32));
    EXPECT_EQ (image.getPixelAt (300, 514), juce::Colour::fromRGB (10, 14, 32));
    // Inside the panel tint, the violet shows through over the background.
    const auto tinted = image.getPixelAt (100, 370);
    // Only a rise above the background's blue of 13 and red of 4 is required, so the tint's exact
    // strength can change without breaking the test.
    EXPECT_GT (tinted.getBlue(), 13);
    EXPECT_GT (tinted.getRed(), 4);
}

TEST (EditorLifecycle, OpensAndClosesManyTimesWhileStreaming)
{
    OrraQueltoAudioProcessor processor (StreamDestination { "127.0.0.1", 9 });
    processor.prepareToPlay (48000.0, 512);
    processor.startTestStream();
    juce::Random random (5);

    for (int i = 0; i < 300; ++i)
    {
        auto block = makeNoiseBuffer (2, 512, random);
        process (processor, block);

        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditorIfNeeded());
        // The processor must know exactly the editor just opened, and none once it is destroyed. A
        // stale pointer would make the next round's createEditorIfNeeded hand back a dead editor,
        // so ASSERT stops at the first mismatch.
        ASSERT_EQ (processor.getActiveEditor(), editor.get());
        OrraQueltoEditorTestAccess (dynamic_cast<OrraQueltoAudioProcessorEditor&> (*editor)).tick();
        editor.reset();
        ASSERT_EQ (processor.getActiveEditor(), nullptr);
    }

    // The stream is still on at this point; releasing is what ends it, as the tick test above also
    // expects.
    processor.releaseResources();
}
