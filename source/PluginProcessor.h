// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "HostTimeline.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// Where the reader thread sends stream packets. The plug-in always uses the
// build-time relay; the console streamer and the tests may name another.
struct StreamDestination
{
    juce::String address;
    int port = 0;

    static StreamDestination buildDefault();
};

class OrraQueltoAudioProcessor final : public juce::AudioProcessor,
                                       private juce::Thread
{
public:
    static constexpr int framesPerPacket = 256;
    static constexpr int streamChannels = 2;
    // A pass sends every complete packet waiting, up to this many, so that
    // rates above about 128 kHz and backlogs drain without starving the wait.
    static constexpr int maxPacketsPerPass = 32;
    // Ten seconds of stereo float at this rate is 61 MB; above it capture stays off.
    static constexpr int maxCaptureSampleRate = 768000;

    OrraQueltoAudioProcessor();
    explicit OrraQueltoAudioProcessor (StreamDestination destination);
    ~OrraQueltoAudioProcessor() override;

    //==============================================================================
    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override            { return false; }
    bool producesMidi() const override           { return false; }
    bool isMidiEffect() const override           { return false; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override              { return true; }

    int getNumPrograms() override                { return 1; }
    int getCurrentProgram() override             { return 0; }
    void setCurrentProgram (int) override        {}
    // Hosts and plug-in validators expect a program to have a name.
    const juce::String getProgramName (int) override { return "Untitled"; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    // Called by the editor on the message thread.
    float getInputLevel() const               { return inputLevel.load(); }
    float getOutputLevel() const              { return outputLevel.load(); }
    int getBufferFillMilliseconds() const     { return bufferFillMilliseconds.load(); }
    int getReaderActivePercent() const        { return readerActivePercent.load(); }

    void startTestStream();
    void stopTestStream();
    bool isTestStreamRunning() const          { return testStreamRunning.load(); }

    juce::String getRoomCode() const;
    void setRoomCode (const juce::String& newCode);

    static float calculateRmsLevel (const juce::AudioBuffer<float>& buffer);
    static juce::String sanitiseRoomCode (const juce::String& text);

private:
    //==============================================================================
    void run() override;

    void initialiseRingBuffer (double sampleRate);
    void pushAudioToRingBuffer (const juce::AudioBuffer<float>& buffer);
    void updateBufferFillMilliseconds();

    void readFromRingBufferForTest();
    bool takePacketFromRingBuffer();
    // Copies the two regions a FIFO read granted, in order, to the start of out.
    void copyFromRing (juce::AudioBuffer<float>& out, int start1, int size1, int start2, int size2) const;
    void sendLocalTestPacket();
    void captureTimeline (int64_t blockRingFrame);
    void sendTimelines();
    void writePacket (juce::MemoryOutputStream& stream, const juce::String& code, int64_t sequence, int64_t framePosition) const;
    void initialiseLocalUdpSocket();
    void closeLocalUdpSocket();

    //==============================================================================
    std::atomic<float> inputLevel { 0.0f };
    std::atomic<float> outputLevel { 0.0f };

    juce::AudioBuffer<float> ringBuffer;
    juce::AudioBuffer<float> packetBuffer;
    std::array<float*, 2> ringChannels {};
    std::unique_ptr<juce::AbstractFifo> ringBufferFifo;
    std::unique_ptr<juce::DatagramSocket> udpSocket; // present exactly while streaming is on

    int ringBufferSizeSamples = 0;
    int currentSampleRate = 48000;

    std::atomic<int> bufferFillMilliseconds { 0 };
    std::atomic<int> readerActivePercent { 0 };
    std::atomic<bool> isPrepared { false };
    std::atomic<bool> testStreamRunning { false };

    int64_t packetSequence = 0;
    int64_t streamSamplePosition = 0;

    // The host's transport, block by block: ring frames count every frame
    // that entered the ring since prepare (written by the audio thread),
    // and every frame the reader took out of it; the stream's frame 0 is the
    // ring frame the reader stood at when streaming started.
    orra::TimelineQueue timelineQueue;
    int64_t ringFramesWritten = 0;
    int64_t ringFramesRead = 0; // guarded by readerLock, as what follows
    int64_t streamStartRingFrame = 0;
    std::optional<orra::TimelineChanges> timelineChanges;
    std::vector<std::uint8_t> timelineDatagram;
    int64_t timelinesSent = 0;

    juce::CriticalSection roomCodeLock;
    juce::String roomCode { "default" };

    // The reader holds this for a whole pass; start, stop, prepare and release
    // take it to change what a pass uses. The audio thread never takes it.
    juce::CriticalSection readerLock;
    const StreamDestination destination;
    int socketsCreated = 0; // guarded by readerLock, like udpSocket and the counters
    int64_t packetsSent = 0;

    friend struct OrraQueltoProcessorTestAccess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OrraQueltoAudioProcessor)
};
