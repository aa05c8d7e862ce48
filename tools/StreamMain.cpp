// SPDX-License-Identifier: AGPL-3.0-or-later
// orra-quelto-stream: creates the plug-in's processor as a host would,
// switches streaming on and feeds it audio in real time.

#include "PluginProcessor.h"
#include "TestSignals.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

namespace
{
// Turns the command line into one signal source and one processor, then repeats three steps: the
// source fills a block, the processor takes it, and the thread sleeps until that much audio is
// due. The loop ends once the requested length is reached or a signal handler has raised the flag
// declared here. Both ways out pass through the same shutdown at the end of main.
std::atomic<bool> stopRequested { false };

// Runs inside a signal handler, so it only sets an atomic flag; the loop reads it at the start of
// its next pass.
void requestStop (int)
{
    stopRequested.store (true);
}

// Uses the system clock, which other programs can compare with, because the steady clock that
// paces the loop has an arbitrary starting point.
int64_t epochMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::system_clock::now().time_since_epoch()).count();
}
} // namespace

int main (int argc, char** argv)
{
    // These values must be set before the options are added, since capture_default_str copies them
    // into the help text at that moment.
    const auto defaults = StreamDestination::buildDefault();
    std::string room = "demo";
    std::string signal = "demo";
    std::string wavPath;
    std::string relayAddress = defaults.address.toStdString();
    int relayPort = defaults.port;
    std::string listenerBase = ORRA_LISTENER_PAGE_BASE_URL;
    double sampleRate = 48000.0;
    int blockSize = 512;
    double frequency = 440.0;
    float amplitude = 0.5f;
    double seconds = 0.0;

    CLI::App app { "orra-quelto-stream: streams a test signal or a WAV file through the Orra Quelto engine to a relay." };
    app.add_option ("--room", room, "Room code (sanitised as the plug-in does)")->capture_default_str();
    app.add_option ("--signal", signal, "tone, demo or wav")->check (CLI::IsMember ({ "tone", "demo", "wav" }))->capture_default_str();
    app.add_option ("--wav", wavPath, "WAV file for --signal wav (its own sample rate is used)")->check (CLI::ExistingFile);
    app.add_option ("--rate", sampleRate, "Sample rate in Hz")->check (CLI::Range (8000.0, 768000.0))->capture_default_str();
    app.add_option ("--block", blockSize, "Frames per processBlock call")->check (CLI::Range (1, 65536))->capture_default_str();
    app.add_option ("--frequency", frequency, "Tone frequency in Hz")->check (CLI::Range (1.0, 100000.0))->capture_default_str();
    app.add_option ("--amplitude", amplitude, "Peak amplitude of the tone or demo, 0 to 1")->check (CLI::Range (0.0, 1.0))->capture_default_str();
    app.add_option ("--seconds", seconds, "Stop after this long (0: until Ctrl-C)")->check (CLI::NonNegativeNumber)->capture_default_str();
    app.add_option ("--relay-address", relayAddress, "Relay IPv4 address (overrides the build setting for this tool only)")->capture_default_str();
    app.add_option ("--relay-port", relayPort, "Relay UDP port")->check (CLI::Range (1, 65535))->capture_default_str();
    app.add_option ("--listener-base", listenerBase, "Base of the printed listener link")->capture_default_str();
    // The macro returns from main itself after --help or a rejected option, so the code below sees
    // only values that passed the checks.
    CLI11_PARSE (app, argc, argv);

    std::unique_ptr<SignalSource> source;
    if (signal == "wav")
    {
        juce::String error;
        // sampleRate goes in by reference and comes back as the file's own rate, replacing --rate.
        // This has to happen before the processor and the block duration use it.
        source = makeWavFile (juce::File (wavPath), sampleRate, error);
        if (source == nullptr)
        {
            std::cerr << "orra-quelto-stream: " << (wavPath.empty() ? juce::String ("--signal wav needs --wav FILE") : error) << '\n';
            return 1;
        }
    }
    else if (signal == "tone")
    {
        source = makeTone (sampleRate, frequency, amplitude);
    }
    else
    {
        source = makeDemo (sampleRate, amplitude);
    }

    std::signal (SIGINT, requestStop);
    std::signal (SIGTERM, requestStop);

    // The room, layout and rate are in place before streaming is switched on.
    OrraQueltoAudioProcessor processor (StreamDestination { relayAddress, relayPort });
    processor.setRoomCode (room);
    processor.setPlayConfigDetails (2, 2, sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);
    processor.startTestStream();

    // Read back from the processor because it sanitises the room; the typed text could give a
    // different listener link.
    const auto code = processor.getRoomCode();
    std::cout << "streaming room '" << code << "' at " << sampleRate << " Hz to " << relayAddress << ':' << relayPort << '\n'
              << "listener link: " << listenerBase << code << '\n'
              << "start_epoch_ms=" << epochMilliseconds() << std::endl;

    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    // Playing time of one block: 512 frames at 48000 Hz last about 10.67 ms.
    const auto blockDuration = std::chrono::duration<double> (blockSize / sampleRate);
    const auto start = std::chrono::steady_clock::now();
    auto nextStatus = start + std::chrono::seconds (1);
    int64_t blocks = 0;

    while (! stopRequested.load())
    {
        source->render (block);
        processor.processBlock (block, midi);
        ++blocks;

        // Derived from the block count and not from adding up sleeps, so timing errors don't
        // accumulate. After a delay the deadlines already lie in the past, and blocks follow
        // without sleeping until the schedule is met again.
        const auto elapsed = blockDuration * static_cast<double> (blocks);
        // Only whole blocks are sent: with --seconds 1 and the default sizes, 93 blocks give 0.992
        // s, so the loop stops after 94, at about 1.003 s.
        if (seconds > 0.0 && elapsed.count() >= seconds)
            break;

        std::this_thread::sleep_until (start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (elapsed));

        if (std::chrono::steady_clock::now() >= nextStatus)
        {
            std::cout << "streamed " << static_cast<int> (elapsed.count()) << " s, buffer "
                      << processor.getBufferFillMilliseconds() << " ms, level "
                      << juce::Decibels::toString (juce::Decibels::gainToDecibels (processor.getInputLevel()), 1) << std::endl;
            // Steps from the previous deadline, not from now, so the reports stay on whole seconds
            // after the start.
            nextStatus += std::chrono::seconds (1);
        }
    }

    processor.stopTestStream();
    processor.releaseResources();
    std::cout << "stopped after " << static_cast<int> (blockDuration.count() * static_cast<double> (blocks)) << " s" << std::endl;
    return 0;
}
