// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "PluginProcessor.h"

// What the tests and the benchmarks look at inside the processor, none of
// which the plug-in itself needs. Declared a friend by the processor.
struct OrraQueltoProcessorTestAccess
{
    using Processor = OrraQueltoAudioProcessor;

    static int sampleRate (const Processor& p) { return p.currentSampleRate; }
    static int ringSize (const Processor& p) { return p.ringBufferSizeSamples; }
    static bool isReaderRunning (const Processor& p) { return p.isThreadRunning(); }

    static int framesWaiting (const Processor& p)
    {
        return p.ringBufferFifo != nullptr ? p.ringBufferFifo->getNumReady() : 0;
    }

    // Copies what waits in the ring, oldest first, without taking it.
    static void copyWaitingFrames (const Processor& p, juce::AudioBuffer<float>& target)
    {
        const auto ready = framesWaiting (p);
        target.setSize (Processor::streamChannels, ready);
        if (ready == 0)
            return;

        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        p.ringBufferFifo->prepareToRead (ready, start1, size1, start2, size2);
        p.copyFromRing (target, start1, size1, start2, size2);
    }

    static bool hasOpenSocket (Processor& p)
    {
        const juce::ScopedLock lock (p.readerLock);
        return p.udpSocket != nullptr;
    }

    static int socketsCreated (Processor& p)
    {
        const juce::ScopedLock lock (p.readerLock);
        return p.socketsCreated;
    }

    static int64_t packetsSent (Processor& p)
    {
        const juce::ScopedLock lock (p.readerLock);
        return p.packetsSent;
    }

    // The packet the reader would send for these 256 frames, with the current
    // room code and rate. Only while the reader thread is not running.
    static juce::MemoryBlock buildPacket (Processor& p, const juce::AudioBuffer<float>& frames, int64_t sequence,
                                          int64_t framePosition)
    {
        jassert (! p.isThreadRunning());

        if (p.packetBuffer.getNumSamples() != Processor::framesPerPacket)
            p.packetBuffer.setSize (Processor::streamChannels, Processor::framesPerPacket);

        for (int channel = 0; channel < Processor::streamChannels; ++channel)
            p.packetBuffer.copyFrom (channel, 0, frames, juce::jmin (channel, frames.getNumChannels() - 1), 0,
                                     Processor::framesPerPacket);

        juce::MemoryOutputStream packet (256);
        p.writePacket (packet, p.getRoomCode(), sequence, framePosition);
        return packet.getMemoryBlock();
    }
};
