// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "PluginProcessor.h"

// Declares the plug-in's window: labels, buttons and one text field over a processor it refers to
// but does not own. The private timer base drives the polling that copies the processor's figures
// into the displayed members and then asks for a repaint. User actions travel the other way, from
// the click and edit handlers into the processor.
class OrraQueltoAudioProcessorEditor final : public juce::AudioProcessorEditor,
                                             private juce::Timer
{
public:
    explicit OrraQueltoAudioProcessorEditor (OrraQueltoAudioProcessor&);
    ~OrraQueltoAudioProcessorEditor() override;

    //==============================================================================
    void paint (juce::Graphics&) override;
    void resized() override;

    void updateControlState();
    void drawMeter (juce::Graphics& g, juce::Rectangle<float> area, float level, const juce::String& caption);

    // "Room generated" and "Listener link copied" stay this long before the
    // status line shows the stream state again.
    static constexpr juce::uint32 transientStatusMilliseconds = 2500;

    static juce::String listenerLinkFor (const juce::String& roomCode);
    static juce::String generateRoomCode (const juce::String& fieldText);
    static juce::String decibelText (float level);

private:
    friend struct OrraQueltoEditorTestAccess;

    void timerCallback() override;

    void startStreamClicked();
    void stopStreamClicked();
    void roomCodeEdited();
    void generateRoomClicked();
    void copyLinkClicked();
    void refreshLinkLabel();
    void showTransientStatus (const juce::String& message);

    //==============================================================================
    OrraQueltoAudioProcessor& processorRef;

    juce::Label titleLabel;
    juce::Label makerLabel;
    juce::TextButton startStreamButton;
    juce::TextButton stopStreamButton;
    juce::Label roomCodeLabel;
    juce::TextEditor roomCodeEditor;
    juce::Label linkLabel;
    juce::TextButton generateRoomButton;
    juce::TextButton copyLinkButton;
    juce::Label statusLabel;
    juce::Label bufferLabel;
    juce::Label readerLabel;

    // Figures from the last tick, written by timerCallback and read by paint. Levels are linear
    // RMS values, with 1.0 as full scale.
    float displayedInputLevel = 0.0f;
    float displayedOutputLevel = 0.0f;
    int displayedBufferMs = 0;
    int displayedReaderPercent = 0;

    // Empty text means no message is pending. The deadline is a juce::Time::getMillisecondCounter
    // value and counts only while the text is not empty.
    juce::String transientStatus;
    juce::uint32 transientStatusUntil = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OrraQueltoAudioProcessorEditor)
};
