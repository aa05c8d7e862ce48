// SPDX-License-Identifier: AGPL-3.0-or-later
// processBlock against the least work it could do (one sum of squares in
// double and one two-channel copy into a ring), and the cost of one packet.
// scripts/bench runs this and prints the ratios.

#include "helpers/ProcessorTestAccess.h"
#include "PluginProcessor.h"
#include "SimulatedTransport.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{
juce::AudioBuffer<float> makeNoise (int channels, int frames)
{
    juce::Random random (42);
    juce::AudioBuffer<float> buffer (channels, frames);
    for (int channel = 0; channel < channels; ++channel)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (channel, i, random.nextFloat() * 2.0f - 1.0f);
    return buffer;
}

// The floor: what any meter-and-capture must do per block.
void BM_BaselineKernel (benchmark::State& state)
{
    const auto frames = static_cast<int> (state.range (0));
    const auto block = makeNoise (2, frames);
    constexpr int ringSize = 480000;
    std::vector<float> ringLeft (ringSize), ringRight (ringSize);
    int writePosition = 0;

    for (auto _ : state)
    {
        double sum = 0.0;
        for (int channel = 0; channel < 2; ++channel)
        {
            const auto* samples = block.getReadPointer (channel);
            for (int i = 0; i < frames; ++i)
                sum += static_cast<double> (samples[i]) * static_cast<double> (samples[i]);
        }
        benchmark::DoNotOptimize (static_cast<float> (std::sqrt (sum / (2.0 * frames))));

        const auto first = std::min (frames, ringSize - writePosition);
        std::copy_n (block.getReadPointer (0), first, ringLeft.data() + writePosition);
        std::copy_n (block.getReadPointer (1), first, ringRight.data() + writePosition);
        std::copy_n (block.getReadPointer (0) + first, frames - first, ringLeft.data());
        std::copy_n (block.getReadPointer (1) + first, frames - first, ringRight.data());
        writePosition = (writePosition + frames) % ringSize;
        benchmark::ClobberMemory();
    }

    state.SetItemsProcessed (state.iterations() * frames);
}

void BM_ProcessBlock (benchmark::State& state)
{
    const auto frames = static_cast<int> (state.range (0));
    auto block = makeNoise (2, frames);
    juce::MidiBuffer midi;

    // The ring holds just under ten seconds; re-prepare (untimed) before it is
    // full, so that every timed block is really copied in.
    OrraQueltoAudioProcessor processor;
    processor.prepareToPlay (48000.0, frames);
    const auto blocksPerFill = 479999 / frames;
    int blocksSincePrepare = 0;

    for (auto _ : state)
    {
        if (blocksSincePrepare == blocksPerFill)
        {
            state.PauseTiming();
            processor.prepareToPlay (48000.0, frames);
            blocksSincePrepare = 0;
            state.ResumeTiming();
        }

        processor.processBlock (block, midi);
        ++blocksSincePrepare;
        benchmark::ClobberMemory();
    }

    state.SetItemsProcessed (state.iterations() * frames);
    processor.releaseResources();
}

// Streaming (to the discard port), with or without a host play head whose
// position each block records: the capture's cost, against the same work
// without it. The transport moves on either way.
void processWhileStreaming (benchmark::State& state, bool withPlayHead)
{
    const auto frames = static_cast<int> (state.range (0));
    auto block = makeNoise (2, frames);
    juce::MidiBuffer midi;
    OrraQueltoAudioProcessor processor (StreamDestination { "127.0.0.1", 9 });
    processor.prepareToPlay (48000.0, frames);
    processor.setRoomCode ("bench");
    processor.startTestStream();
    SimulatedTransport transport ({}, 48000.0);
    if (withPlayHead)
        processor.setPlayHead (&transport);
    for (auto _ : state)
    {
        processor.processBlock (block, midi);
        transport.advance (frames);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * frames);
    processor.stopTestStream();
    processor.releaseResources();
}

void BM_ProcessBlockStreaming (benchmark::State& state) { processWhileStreaming (state, false); }
void BM_ProcessBlockWithTimeline (benchmark::State& state) { processWhileStreaming (state, true); }

void BM_BuildPacket (benchmark::State& state)
{
    OrraQueltoAudioProcessor processor;
    const auto frames = makeNoise (2, 256);

    for (auto _ : state)
        benchmark::DoNotOptimize (OrraQueltoProcessorTestAccess::buildPacket (processor, frames, 1, 256));
}

void BM_MemcpyPacket (benchmark::State& state)
{
    // Baseline for the packet: copying its 2102 bytes.
    std::vector<char> source (2102, 1), destination (2102);
    for (auto _ : state)
    {
        std::copy (source.begin(), source.end(), destination.begin());
        benchmark::ClobberMemory();
    }
}
} // namespace

BENCHMARK (BM_BaselineKernel)->Arg (64)->Arg (512)->Arg (4096);
BENCHMARK (BM_ProcessBlock)->Arg (64)->Arg (512)->Arg (4096);
BENCHMARK (BM_ProcessBlockStreaming)->Arg (64)->Arg (512)->Arg (4096);
BENCHMARK (BM_ProcessBlockWithTimeline)->Arg (64)->Arg (512)->Arg (4096);
BENCHMARK (BM_BuildPacket);
BENCHMARK (BM_MemcpyPacket);

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
