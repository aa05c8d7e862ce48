// SPDX-License-Identifier: AGPL-3.0-or-later
// orra-quelto-stream: creates the plug-in's processor as a host would,
// switches streaming on and feeds it audio in real time.

#include "PluginProcessor.h"
#include "SimulatedTransport.h"
#include "TestSignals.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace
{
// Runs the processor from the command line at the pace of a real audio device. Options are parsed
// and checked first, then an optional transport and a signal source are built, and only then is
// the processor prepared and started. The main loop renders a block, processes it, advances the
// transport and sleeps until that block's time is up. It ends when the requested length is reached
// or when a signal sets this flag, and both ways lead through the same orderly shutdown.
std::atomic<bool> stopRequested { false };

void requestStop (int)
{
    // Only sets the flag, since little else is allowed in a signal handler; the main loop sees it
    // before its next block.
    stopRequested.store (true);
}

// "A-B" as two bars, B after A.
std::optional<std::pair<double, double>> parseLoop (const std::string& text)
{
    // Groups 1 and 3 hold the whole numbers, 2 and 4 just their fractions, hence the indices read
    // below. "2-4.5" gives 2 and 4.5, while "4-2", "3-3" and "0.5-2" match the pattern but fail
    // the range check.
    const std::regex form (R"(^\s*([0-9]+(\.[0-9]+)?)\s*-\s*([0-9]+(\.[0-9]+)?)\s*$)");
    std::smatch match;
    if (! std::regex_match (text, match, form))
        return std::nullopt;
    const auto start = std::stod (match[1]);
    const auto end = std::stod (match[3]);
    if (start < 1.0 || end <= start)
        return std::nullopt;
    return std::pair { start, end };
}

int64_t epochMilliseconds()
{
    // Wall-clock time, which can be compared with other programs' clocks; the pacing in main uses
    // steady_clock instead, as that does not jump when the system time is set.
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::system_clock::now().time_since_epoch()).count();
}
} // namespace

int main (int argc, char** argv)
{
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
    std::optional<double> tempo;
    std::string signature = "4/4";
    double startBar = 1.0;
    std::optional<double> locateAt;
    double locateToBar = 1.0;
    std::string loop;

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
    // The transport options below depend on this one through needs(), so giving one of them
    // without --tempo is a parse error instead of being silently ignored.
    auto* tempoOption = app.add_option ("--tempo", tempo, "Give the engine a host transport playing at this tempo (bpm); without it there is none")
                            ->check (CLI::Range (1.0, 1000.0));
    app.add_option ("--signature", signature, "The transport's time signature, N/D")->capture_default_str()->needs (tempoOption);
    app.add_option ("--start-bar", startBar, "The bar the transport starts at (bars count from 1)")
        ->check (CLI::Range (1.0, 100000.0))->capture_default_str()->needs (tempoOption);
    auto* locateOption = app.add_option ("--locate-at", locateAt, "Seconds into the stream at which the transport jumps to --locate-to-bar")
                             ->check (CLI::NonNegativeNumber)->needs (tempoOption);
    app.add_option ("--locate-to-bar", locateToBar, "Where the locate goes")->check (CLI::Range (1.0, 100000.0))->needs (locateOption);
    app.add_option ("--loop", loop, "Bars A-B that the transport cycles through")->needs (tempoOption);
    CLI11_PARSE (app, argc, argv);

    std::optional<SimulatedTransport> transport;
    if (tempo)
    {
        TransportSettings settings;
        settings.bpm = *tempo;
        settings.startBar = startBar;
        settings.locateAtSeconds = locateAt;
        settings.locateToBar = locateToBar;
        int numerator = 0, denominator = 0;
        char slash = 0;
        std::istringstream parts (signature);
        // A power of two shares no bits with the number below it: 8 & 7 is 0 and passes, 6 & 5 is
        // 4 and is refused. The check for at least 1 comes first because 0 would pass the bit test
        // and later be a divisor.
        if (! (parts >> numerator >> slash >> denominator) || slash != '/' || numerator < 1 || numerator > 64 || denominator < 1
            || denominator > 64 || (denominator & (denominator - 1)) != 0)
        {
            std::cerr << "orra-quelto-stream: --signature takes N/D, N from 1 to 64 and D a power of two up to 64\n";
            return 1;
        }
        settings.numerator = numerator;
        settings.denominator = denominator;
        if (! loop.empty())
        {
            const auto bars = parseLoop (loop);
            if (! bars)
            {
                std::cerr << "orra-quelto-stream: --loop takes two bars A-B, B after A\n";
                return 1;
            }
            // Both ends are set together, as the transport loops only when it has the two of them.
            settings.loopStartBar = bars->first;
            settings.loopEndBar = bars->second;
        }
        transport.emplace (settings, sampleRate);
    }

    std::unique_ptr<SignalSource> source;
    if (signal == "wav")
    {
        juce::String error;
        // sampleRate is passed by reference so that the file's own rate can replace --rate before
        // the processor is prepared and the blocks are paced with it.
        source = makeWavFile (juce::File (wavPath), sampleRate, error);
        if (source == nullptr)
        {
            // An empty path means that --wav was left out, which the option parser accepts, so
            // that case gets its own message.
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

    OrraQueltoAudioProcessor processor (StreamDestination { relayAddress, relayPort });
    processor.setRoomCode (room);
    processor.setPlayConfigDetails (2, 2, sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);
    // The processor is handed a plain pointer. transport is declared earlier in main, so it is
    // destroyed after the processor.
    if (transport)
        processor.setPlayHead (&*transport);
    processor.startTestStream();

    // Read back instead of printing room, because sanitising may have changed the code and the
    // listener link has to carry the one in use.
    const auto code = processor.getRoomCode();
    std::cout << "streaming room '" << code << "' at " << sampleRate << " Hz to " << relayAddress << ':' << relayPort << '\n'
              << "listener link: " << listenerBase << code << '\n'
              << "start_epoch_ms=" << epochMilliseconds() << std::endl;

    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    // With the defaults, 512 / 48000 is about 10.67 ms.
    const auto blockDuration = std::chrono::duration<double> (blockSize / sampleRate);
    const auto start = std::chrono::steady_clock::now();
    auto nextStatus = start + std::chrono::seconds (1);
    int64_t blocks = 0;

    while (! stopRequested.load())
    {
        source->render (block);
        processor.processBlock (block, midi);
        // Advanced only after processBlock, because the transport reports where the current block
        // starts.
        if (transport)
            transport->advance (blockSize);
        ++blocks;

        const auto elapsed = blockDuration * static_cast<double> (blocks);
        // Length is counted in whole blocks of audio, so it rounds up: 10 s at the defaults takes
        // 938 blocks, about 10.005 s. Zero turns the limit off.
        if (seconds > 0.0 && elapsed.count() >= seconds)
            break;

        // Each deadline is measured from start, not from the previous wake-up, so late wake-ups do
        // not add up. After a stall the deadlines already passed return at once and the loop
        // catches up.
        std::this_thread::sleep_until (start + std::chrono::duration_cast<std::chrono::steady_clock::duration> (elapsed));

        if (std::chrono::steady_clock::now() >= nextStatus)
        {
            std::cout << "streamed " << static_cast<int> (elapsed.count()) << " s, buffer "
                      << processor.getBufferFillMilliseconds() << " ms, level "
                      << juce::Decibels::toString (juce::Decibels::gainToDecibels (processor.getInputLevel()), 1) << std::endl;
            // Steps from the previous due time, not from now, which keeps the reports on a
            // one-second grid.
            nextStatus += std::chrono::seconds (1);
        }
    }

    processor.stopTestStream();
    processor.releaseResources();
    // Reports the audio fed, not the time elapsed, with the fraction cut off.
    std::cout << "stopped after " << static_cast<int> (blockDuration.count() * static_cast<double> (blocks)) << " s" << std::endl;
    return 0;
}
