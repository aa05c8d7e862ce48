// SPDX-License-Identifier: AGPL-3.0-or-later
// orra-quelto-render-editor: renders the plug-in's window as a host shows it,
// idle and while streaming a tone, to PNG files for people to look at.
//   orra-quelto-render-editor <directory>

#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <cmath>
#include <iostream>

namespace
{
bool save (juce::Component& component, const juce::File& file)
{
    const auto image = component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
    file.deleteFile();
    juce::FileOutputStream stream (file);
    return stream.openedOk() && juce::PNGImageFormat().writeImageToStream (image, stream);
}

// Lets the editor's own timer fire, as it does in a host.
void runTimers (int milliseconds)
{
    for (int waited = 0; waited < milliseconds; waited += 10)
    {
        juce::Thread::sleep (10);
        juce::Timer::callPendingTimersSynchronously();
    }
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: orra-quelto-render-editor <directory>\n";
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI gui;
    const juce::File directory (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    directory.createDirectory();

    // Packets go to the discard port: nothing listens, nothing is disturbed.
    OrraQueltoAudioProcessor idle (StreamDestination { "127.0.0.1", 9 });
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (idle.createEditorIfNeeded());
        runTimers (100);
        if (! save (*editor, directory.getChildFile ("editor-idle.png")))
            return 1;
    }

    OrraQueltoAudioProcessor streaming (StreamDestination { "127.0.0.1", 9 });
    streaming.prepareToPlay (48000.0, 512);
    streaming.setRoomCode ("studio-a7k2");
    streaming.startTestStream();
    std::unique_ptr<juce::AudioProcessorEditor> editor (streaming.createEditorIfNeeded());

    // A tone fed a little faster than real time, so that the reader finds a
    // packet on almost every pass and the buffer holds some audio, while the
    // editor's timer shows it.
    constexpr int blockFrames = 128;
    juce::AudioBuffer<float> block (2, blockFrames);
    juce::MidiBuffer midi;
    for (int n = 0; n < 400; ++n)
    {
        for (int i = 0; i < blockFrames; ++i)
        {
            const auto t = (n * blockFrames + i) / 48000.0;
            block.setSample (0, i, 0.5f * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * t)));
            block.setSample (1, i, 0.35f * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 330.0 * t)));
        }
        streaming.processBlock (block, midi);
        juce::Thread::sleep (1);
        if (streaming.getReaderActivePercent() == 100)
            juce::Timer::callPendingTimersSynchronously();
    }

    const bool saved = save (*editor, directory.getChildFile ("editor-streaming.png"));
    editor.reset();
    streaming.releaseResources();
    if (! saved)
        return 1;

    std::cout << "wrote " << directory.getChildFile ("editor-idle.png").getFullPathName() << " and editor-streaming.png\n";
    return 0;
}
