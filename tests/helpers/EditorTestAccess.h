// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "PluginEditor.h"

// Reaches the editor's private parts the way the framework would: the timer
// tick and the child controls. Declared a friend by the editor.
struct OrraQueltoEditorTestAccess
{
    explicit OrraQueltoEditorTestAccess (OrraQueltoAudioProcessorEditor& e) : editor (e) {}

    void tick() { editor.timerCallback(); }

    juce::TextButton& startButton() { return editor.startStreamButton; }
    juce::TextButton& stopButton() { return editor.stopStreamButton; }
    juce::TextButton& generateButton() { return editor.generateRoomButton; }
    juce::TextButton& copyButton() { return editor.copyLinkButton; }
    juce::TextEditor& roomField() { return editor.roomCodeEditor; }
    juce::Label& title() { return editor.titleLabel; }
    juce::Label& maker() { return editor.makerLabel; }
    juce::Label& roomCaption() { return editor.roomCodeLabel; }
    juce::Label& link() { return editor.linkLabel; }
    juce::Label& status() { return editor.statusLabel; }
    juce::Label& buffer() { return editor.bufferLabel; }
    juce::Label& reader() { return editor.readerLabel; }

    void setDisplayed (float input, float output, int bufferMs)
    {
        editor.displayedInputLevel = input;
        editor.displayedOutputLevel = output;
        editor.displayedBufferMs = bufferMs;
    }

    void expireTransientStatus() { editor.transientStatusUntil = juce::Time::getMillisecondCounter(); }

    void typeIntoRoomField (const juce::String& text)
    {
        // What a keystroke or paste does: the field filters it, then notifies.
        editor.roomCodeEditor.insertTextAtCaret (text);
        if (editor.roomCodeEditor.onTextChange)
            editor.roomCodeEditor.onTextChange();
    }

    OrraQueltoAudioProcessorEditor& editor;
};
