// SPDX-License-Identifier: AGPL-3.0-or-later
#include "PluginEditor.h"

#include <cmath>

namespace
{
// Lays out a fixed-size window over the processor and keeps it current by polling. A timer copies
// levels, buffer fill and reader state into members, and paint draws from those copies. Clicks and
// edits go the other way, into the processor, and the labels are then refreshed from what it
// reports. The processor holds the room code, so the link is built from its cleaned copy and not
// from the text field. Stream state and short-lived messages share one status line, where an
// unexpired message wins.
constexpr const char* roomCodeAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
// Capitals may be typed because the processor lower-cases the code: "MyRoom" stays in the field as
// typed while the link ends in "myroom".
constexpr const char* typedRoomCodeCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";

void styleLabel (juce::Label& label, const juce::String& text, juce::Justification justification,
                 juce::Colour colour, const juce::Font& font)
{
    label.setText (text, juce::dontSendNotification);
    label.setJustificationType (justification);
    label.setColour (juce::Label::textColourId, colour);
    label.setFont (font);
}

// Hyphens are refused here because generateRoomCode uses the first one as the border between base
// and suffix.
bool isGeneratedBaseCharacter (juce::juce_wchar c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
} // namespace

//==============================================================================
OrraQueltoAudioProcessorEditor::OrraQueltoAudioProcessorEditor (OrraQueltoAudioProcessor& p)
    : AudioProcessorEditor (&p), processorRef (p)
{
    // resized and paint use literal positions that fit this size, for example 28 + 504 + 28 = 560
    // across the title row, so a new size means new numbers there.
    setSize (560, 610);

    const auto white = juce::Colours::white;
    const auto lightBlue = juce::Colours::lightblue;

    styleLabel (titleLabel, "Orra Quelto", juce::Justification::centred, white,
                juce::Font (juce::FontOptions (32.0f, juce::Font::bold)));
    addAndMakeVisible (titleLabel);

    styleLabel (makerLabel, "by Orra Vintel", juce::Justification::centred, lightBlue,
                juce::Font (juce::FontOptions (16.0f)));
    addAndMakeVisible (makerLabel);

    startStreamButton.setButtonText ("Start Stream");
    startStreamButton.onClick = [this] { startStreamClicked(); };
    addAndMakeVisible (startStreamButton);

    stopStreamButton.setButtonText ("Stop Stream");
    stopStreamButton.onClick = [this] { stopStreamClicked(); };
    addAndMakeVisible (stopStreamButton);

    styleLabel (roomCodeLabel, "Room Code", juce::Justification::centredRight, lightBlue,
                juce::Font (juce::FontOptions (14.0f, juce::Font::bold)));
    addAndMakeVisible (roomCodeLabel);

    roomCodeEditor.setText (processorRef.getRoomCode(), juce::dontSendNotification);
    roomCodeEditor.setJustification (juce::Justification::centred);
    roomCodeEditor.setColour (juce::TextEditor::backgroundColourId, juce::Colour::fromRGB (10, 14, 32));
    roomCodeEditor.setColour (juce::TextEditor::textColourId, white);
    roomCodeEditor.setColour (juce::TextEditor::outlineColourId, juce::Colour::fromRGB (40, 120, 255));
    roomCodeEditor.setColour (juce::TextEditor::focusedOutlineColourId, juce::Colour::fromRGB (40, 180, 255));
    roomCodeEditor.setInputRestrictions (32, typedRoomCodeCharacters);
    roomCodeEditor.onTextChange = [this] { roomCodeEdited(); };
    roomCodeEditor.onReturnKey = [this] { roomCodeEditor.giveAwayKeyboardFocus(); };
    addAndMakeVisible (roomCodeEditor);

    styleLabel (linkLabel, "Link: " + listenerLinkFor (processorRef.getRoomCode()), juce::Justification::centred,
                white, juce::Font (juce::FontOptions (13.0f)));
    addAndMakeVisible (linkLabel);

    generateRoomButton.setButtonText ("Generate Room");
    generateRoomButton.onClick = [this] { generateRoomClicked(); };
    addAndMakeVisible (generateRoomButton);

    copyLinkButton.setButtonText ("Copy Link");
    copyLinkButton.onClick = [this] { copyLinkClicked(); };
    addAndMakeVisible (copyLinkButton);

    styleLabel (bufferLabel, "Buffer: 0 ms", juce::Justification::centred, white,
                juce::Font (juce::FontOptions (14.0f, juce::Font::bold)));
    addAndMakeVisible (bufferLabel);

    styleLabel (readerLabel, "Reader: Idle", juce::Justification::centred, white,
                juce::Font (juce::FontOptions (14.0f, juce::Font::bold)));
    addAndMakeVisible (readerLabel);

    statusLabel.setJustificationType (juce::Justification::centred);
    statusLabel.setColour (juce::Label::textColourId, white);
    addAndMakeVisible (statusLabel);

    // Sets the buttons and status once now, so the window does not open with both buttons enabled
    // until the first tick about 33 ms later.
    updateControlState();
    startTimerHz (30);
}

OrraQueltoAudioProcessorEditor::~OrraQueltoAudioProcessorEditor()
{
    // Ends the polling before the members go, so no tick can touch a half-destroyed editor.
    stopTimer();
}

//==============================================================================
void OrraQueltoAudioProcessorEditor::resized()
{
    titleLabel.setBounds (28, 28, 504, 48);
    makerLabel.setBounds (28, 80, 504, 28);
    startStreamButton.setBounds (28, 138, 240, 48);
    stopStreamButton.setBounds (292, 138, 240, 48);
    roomCodeLabel.setBounds (54, 220, 120, 34);
    roomCodeEditor.setBounds (194, 220, 310, 34);
    linkLabel.setBounds (42, 265, 476, 24);
    generateRoomButton.setBounds (28, 305, 238, 36);
    copyLinkButton.setBounds (280, 305, 238, 36);
    bufferLabel.setBounds (42, 475, 476, 24);
    readerLabel.setBounds (42, 530, 476, 24);
    statusLabel.setBounds (42, 565, 476, 30);
}

void OrraQueltoAudioProcessorEditor::timerCallback()
{
    displayedInputLevel = processorRef.getInputLevel();
    displayedOutputLevel = processorRef.getOutputLevel();
    displayedBufferMs = processorRef.getBufferFillMilliseconds();
    displayedReaderPercent = processorRef.getReaderActivePercent();

    bufferLabel.setText ("Buffer: " + juce::String (displayedBufferMs) + " ms", juce::dontSendNotification);
    readerLabel.setText (displayedReaderPercent > 0 ? "Reader: Active" : "Reader: Idle", juce::dontSendNotification);

    updateControlState();
    repaint();
}

void OrraQueltoAudioProcessorEditor::updateControlState()
{
    const auto running = processorRef.isTestStreamRunning();

    startStreamButton.setEnabled (! running);
    stopStreamButton.setEnabled (running);

    // With 2500 ms of life, a message shown at counter 10000 still holds the line at 12499; at
    // 12500 the test fails and the stream state returns. The buttons are set above, so the early
    // return does not delay them.
    if (transientStatus.isNotEmpty() && juce::Time::getMillisecondCounter() < transientStatusUntil)
    {
        statusLabel.setText (transientStatus, juce::dontSendNotification);
        return;
    }

    transientStatus.clear();
    statusLabel.setText (running ? "Status: Streaming" : "Status: Offline", juce::dontSendNotification);
}

void OrraQueltoAudioProcessorEditor::showTransientStatus (const juce::String& message)
{
    transientStatus = message;
    transientStatusUntil = juce::Time::getMillisecondCounter() + transientStatusMilliseconds;
    statusLabel.setText (message, juce::dontSendNotification);
}

//==============================================================================
juce::String OrraQueltoAudioProcessorEditor::listenerLinkFor (const juce::String& roomCode)
{
    // The code is joined straight onto the base, so a separator has to be part of the macro.
    // Sanitised codes hold only a-z, 0-9, hyphen and underscore, which need no URL escaping.
    return juce::String (ORRA_LISTENER_PAGE_BASE_URL) + roomCode;
}

void OrraQueltoAudioProcessorEditor::refreshLinkLabel()
{
    linkLabel.setText ("Link: " + listenerLinkFor (processorRef.getRoomCode()), juce::dontSendNotification);
}

void OrraQueltoAudioProcessorEditor::startStreamClicked()
{
    processorRef.startTestStream();
    // Dropping the message first lets the new stream state show at once; otherwise a recent "Room
    // generated" could cover it for up to 2.5 seconds.
    transientStatus.clear();
    updateControlState();
}

void OrraQueltoAudioProcessorEditor::stopStreamClicked()
{
    processorRef.stopTestStream();
    transientStatus.clear();
    updateControlState();
}

// Runs on each change to the text. The field is not rewritten with the cleaned code, so typing is
// not disturbed, and an emptied field gives a link ending in "default". A running stream uses the
// new code from its next packet.
void OrraQueltoAudioProcessorEditor::roomCodeEdited()
{
    processorRef.setRoomCode (roomCodeEditor.getText());
    refreshLinkLabel();
}

// Keeps the part before the first hyphen and adds a fresh suffix, so repeated clicks replace the
// suffix and do not pile them up: "Studio-a1b2" becomes "studio-" plus four new characters.
juce::String OrraQueltoAudioProcessorEditor::generateRoomCode (const juce::String& fieldText)
{
    auto text = fieldText.trim().toLowerCase();

    if (text.containsChar ('-'))
        text = text.upToFirstOccurrenceOf ("-", false, false);

    juce::String base;
    for (auto character = text.getCharPointer(); ! character.isEmpty();)
    {
        const auto c = character.getAndAdvance();
        if (isGeneratedBaseCharacter (c))
            base += juce::String::charToString (c);
    }

    // Reached for an empty field, for text that starts with a hyphen such as "-mix", and when no
    // character passes the filter.
    if (base.isEmpty())
        base = "room";

    juce::String suffix;
    auto& random = juce::Random::getSystemRandom();
    // nextInt (36) gives 0 to 35, one index for each character of roomCodeAlphabet; the number
    // must change with the alphabet. Four draws give 36^4 = 1,679,616 suffixes.
    for (int i = 0; i < 4; ++i)
        suffix += juce::String::charToString (roomCodeAlphabet[random.nextInt (36)]);

    return base + "-" + suffix;
}

void OrraQueltoAudioProcessorEditor::generateRoomClicked()
{
    processorRef.setRoomCode (generateRoomCode (roomCodeEditor.getText()));
    // Read back so the field shows what was stored. Without a notification roomCodeEdited does not
    // run, which is why the link is refreshed by hand next.
    roomCodeEditor.setText (processorRef.getRoomCode(), juce::dontSendNotification);
    refreshLinkLabel();
    showTransientStatus ("Status: Room generated");
}

void OrraQueltoAudioProcessorEditor::copyLinkClicked()
{
    juce::SystemClipboard::copyTextToClipboard (listenerLinkFor (processorRef.getRoomCode()));
    showTransientStatus ("Status: Listener link copied");
}

//==============================================================================
void OrraQueltoAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour::fromRGB (4, 5, 13));

    const auto panel = getLocalBounds().toFloat().reduced (18.0f);
    g.setColour (juce::Colour::fromRGB (40, 120, 255).withAlpha (0.35f));
    g.drawRoundedRectangle (panel, 18.0f, 2.0f);

    g.setColour (juce::Colour::fromRGB (120, 70, 255).withAlpha (0.2f));
    g.fillRoundedRectangle (panel.reduced (8.0f), 14.0f);

    // A row 560 - 84 = 476 wide: less the gap of 18 and halved, it gives two meters of 229.
    // removeFromLeft shortens meterRow, so the order of these calls matters.
    auto meterRow = getLocalBounds().reduced (42, 0).withTop (390).withHeight (70);
    const auto inputArea = meterRow.removeFromLeft ((meterRow.getWidth() - 18) / 2).toFloat();
    meterRow.removeFromLeft (18);
    const auto outputArea = meterRow.toFloat();

    drawMeter (g, inputArea, displayedInputLevel, "Input");
    drawMeter (g, outputArea, displayedOutputLevel, "Output");

    const auto bufferBar = getLocalBounds().reduced (42, 0).withTop (505).withHeight (18).toFloat();
    g.setColour (juce::Colour::fromRGB (10, 14, 32));
    g.fillRoundedRectangle (bufferBar, 7.0f);
    g.setColour (juce::Colours::white.withAlpha (0.18f));
    g.drawRoundedRectangle (bufferBar, 7.0f, 1.0f);

    // A full bar stands for one second, though the ring holds ten; a larger fill is clamped. At
    // 250 ms the bar covers 0.25 of 470 pixels, so 117.5.
    const auto fraction = juce::jlimit (0.0f, 1.0f, static_cast<float> (displayedBufferMs) / 1000.0f);
    auto fill = bufferBar.reduced (3.0f);
    fill.setWidth (fill.getWidth() * fraction);
    g.setColour (juce::Colour::fromRGB (120, 70, 255));
    g.fillRoundedRectangle (fill, 5.0f);
}

juce::String OrraQueltoAudioProcessorEditor::decibelText (float level)
{
    level = juce::jlimit (0.0f, 1.0f, level);
    // Levels at or under 0.00001, which is -100 dB, take the floor. A level that is not a number
    // fails the comparison too, and ends as "-inf dB". A level of 0.5 reads "-6.0 dB".
    const auto decibels = level > 0.00001f ? juce::Decibels::gainToDecibels (level, -100.0f) : -100.0f;

    if (decibels <= -99.0f)
        return "-inf dB";

    return juce::String (decibels, 1) + " dB";
}

void OrraQueltoAudioProcessorEditor::drawMeter (juce::Graphics& g,
                                                juce::Rectangle<float> area,
                                                float level,
                                                const juce::String& caption)
{
    level = juce::jlimit (0.0f, 1.0f, level);

    g.setColour (juce::Colours::white.withAlpha (0.9f));
    g.setFont (juce::Font (juce::FontOptions (14.0f, juce::Font::bold)));
    const auto captionStrip = area.removeFromTop (20.0f);
    g.drawFittedText (caption, captionStrip.toNearestInt(), juce::Justification::centred, 1, 0.0f);

    const auto trough = area.reduced (0.0f, 8.0f);
    g.setColour (juce::Colour::fromRGB (10, 14, 32));
    g.fillRoundedRectangle (trough, 8.0f);
    g.setColour (juce::Colours::white.withAlpha (0.18f));
    g.drawRoundedRectangle (trough, 8.0f, 1.0f);

    // A level that is not a number passes the clamp; it gets no bar.
    if (! std::isnan (level))
    {
        auto bar = trough.reduced (4.0f);
        // The bar is linear in amplitude and not in decibels: a level of 0.5 fills half the width
        // yet is labelled "-6.0 dB".
        bar.setWidth (bar.getWidth() * level);
        g.setColour (juce::Colour::fromRGB (40, 180, 255));
        g.fillRoundedRectangle (bar, 6.0f);
    }

    g.setColour (juce::Colours::white.withAlpha (0.75f));
    g.setFont (juce::Font (juce::FontOptions (12.0f)));
    g.drawFittedText (decibelText (level), trough.toNearestInt(), juce::Justification::centred, 1, 0.0f);
}
