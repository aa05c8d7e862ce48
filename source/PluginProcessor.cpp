// SPDX-License-Identifier: AGPL-3.0-or-later
#include "PluginProcessor.h"
#include "PluginEditor.h"

#include <cmath>
#include <string>

namespace
{
// Keeps the host's recent audio in a ten-second ring and, while streaming is on, sends it as UDP
// packets of 256 stereo frames. processBlock writes the ring and queues the host's transport
// position with the ring frame it belongs to. The thread in run() takes packets out under
// readerLock, sends them, then sends the queued timelines. prepareToPlay builds the ring and
// starts the thread, startTestStream opens the socket and restarts the stream's counters, and
// packets leave once both have happened. Levels and fill figures reach the editor through atomics.
constexpr const char* packetMagic = "ORRAQUELTO_PCM_V3";
constexpr const char* readerThreadName = "Orra Quelto Buffer Reader";

// Accepts ASCII alone, so the cast to char in sanitiseRoomCode loses nothing. Capitals fail here,
// which is why the text is lowered first.
bool isRoomCodeCharacter (juce::juce_wchar c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
} // namespace

StreamDestination StreamDestination::buildDefault()
{
    return { ORRA_RELAY_SERVER_ADDRESS, ORRA_RELAY_SERVER_PORT };
}

//==============================================================================
OrraQueltoAudioProcessor::OrraQueltoAudioProcessor()
    : OrraQueltoAudioProcessor (StreamDestination::buildDefault())
{
}

// Starts no thread and opens no socket; an instance that is created and destroyed without being
// played costs neither.
OrraQueltoAudioProcessor::OrraQueltoAudioProcessor (StreamDestination destinationToUse)
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      juce::Thread (readerThreadName, 0),
      destination (std::move (destinationToUse))
{
}

OrraQueltoAudioProcessor::~OrraQueltoAudioProcessor()
{
    // Clearing the flag first lets a pass in flight stop after its current packet. The thread must
    // end here, while the members run() uses still exist: the Thread base is destroyed after them.
    isPrepared.store (false);
    stopThread (1000);

    const juce::ScopedLock lock (readerLock);
    closeLocalUdpSocket();
}

const juce::String OrraQueltoAudioProcessor::getName() const
{
    return "Orra Quelto";
}

bool OrraQueltoAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto input = layouts.getMainInputChannelSet();
    const auto output = layouts.getMainOutputChannelSet();

    // processBlock leaves the samples where they are and does no up or down mixing, so both sides
    // need the same layout.
    if (input != output)
        return false;

    return output == juce::AudioChannelSet::mono() || output == juce::AudioChannelSet::stereo();
}

//==============================================================================
void OrraQueltoAudioProcessor::prepareToPlay (double sampleRate, int)
{
    inputLevel.store (0.0f);
    outputLevel.store (0.0f);
    bufferFillMilliseconds.store (0);
    readerActivePercent.store (0);

    {
        // A second prepare while the reader runs waits for its pass to end.
        const juce::ScopedLock lock (readerLock);
        initialiseRingBuffer (sampleRate);
        // Set last and under the lock, so the reader finds the new ring complete when it sees the
        // flag.
        isPrepared.store (true);
    }

    // A host may prepare again without releasing; the running thread then carries on with the new
    // ring.
    if (! isThreadRunning())
        startThread();
}

void OrraQueltoAudioProcessor::releaseResources()
{
    inputLevel.store (0.0f);
    outputLevel.store (0.0f);
    bufferFillMilliseconds.store (0);
    readerActivePercent.store (0);
    // Release also ends streaming: after the next prepare, startTestStream has to be called again.
    testStreamRunning.store (false);
    isPrepared.store (false);

    // Must come before readerLock is taken. run() needs that lock to get round its loop, so
    // holding it here could stall the stop until the timeout.
    stopThread (1000);

    {
        const juce::ScopedLock lock (readerLock);
        closeLocalUdpSocket();
    }

    // The reader's last pass may have published figures after the stores above.
    bufferFillMilliseconds.store (0);
    readerActivePercent.store (0);
}

// Only reads the buffer. The audio passes through unchanged, so one level serves as both input and
// output.
void OrraQueltoAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const auto level = calculateRmsLevel (buffer);
    inputLevel.store (level);
    outputLevel.store (level);

    // Noted before the push, this is the ring frame of the block's first sample. With 9600 frames
    // written so far, a 480-frame block is tagged 9600 and the count moves on to 10080.
    const auto blockRingFrame = ringFramesWritten;
    pushAudioToRingBuffer (buffer);

    // Only a block whose audio entered the ring has a place in the stream.
    if (ringFramesWritten != blockRingFrame)
        captureTimeline (blockRingFrame);
}

void OrraQueltoAudioProcessor::captureTimeline (int64_t blockRingFrame)
{
    // JUCE allows the position to be asked for only during processBlock, so it is captured here
    // and sent later by the reader.
    auto* host = getPlayHead();
    if (host == nullptr)
        return;

    const auto position = host->getPosition();
    if (! position.hasValue())
        return;

    // Tagged with the ring frame, as the stream's start belongs to the reader; sendTimelines
    // converts it.
    timelineQueue.push ({ blockRingFrame, orra::timelineFromPosition (*position) });
}

float OrraQueltoAudioProcessor::calculateRmsLevel (const juce::AudioBuffer<float>& buffer)
{
    const auto numChannels = buffer.getNumChannels();
    const auto numSamples = buffer.getNumSamples();

    if (numChannels <= 0 || numSamples <= 0)
        return 0.0f;

    double sum = 0.0;
    int64_t count = 0;

    for (int channel = 0; channel < numChannels; ++channel)
    {
        const auto* samples = buffer.getReadPointer (channel);

        for (int i = 0; i < numSamples; ++i)
        {
            const auto sample = static_cast<double> (samples[i]);
            sum += sample * sample;
        }

        count += numSamples;
    }

    if (count <= 0)
        return 0.0f;

    return static_cast<float> (std::sqrt (sum / static_cast<double> (count)));
}

juce::AudioProcessorEditor* OrraQueltoAudioProcessor::createEditor()
{
    return new OrraQueltoAudioProcessorEditor (*this);
}

//==============================================================================
void OrraQueltoAudioProcessor::initialiseRingBuffer (double sampleRate)
{
    // NaN and non-positive rates fall back to 48 kHz. Rates too large to hold
    // ten seconds of audio sensibly (or to count in an int) switch capture off,
    // as a rate that truncates to 0 does.
    int wholeRate = 48000;

    // NaN fails the comparison and keeps 48000. The limit plus one admits what truncates to the
    // limit: 768000.5 becomes 768000, while 768001 gives 0. The range is tested before the cast
    // because converting a double that does not fit an int is undefined.
    if (sampleRate > 0.0)
        wholeRate = sampleRate < static_cast<double> (maxCaptureSampleRate) + 1.0 ? static_cast<int> (sampleRate) : 0;

    currentSampleRate = wholeRate;
    // At the highest accepted rate this is 7680000, well within an int.
    ringBufferSizeSamples = currentSampleRate * 10;

    ringBuffer.setSize (streamChannels, ringBufferSizeSamples, false, false, false);
    ringBuffer.clear();

    // The audio thread and the reader share the ring's samples through these
    // pointers only: AudioBuffer's own copy functions read and write its
    // "is clear" flag, which would be a data race between the two threads.
    for (int channel = 0; channel < streamChannels; ++channel)
        ringChannels[(size_t) channel] = ringBufferSizeSamples > 0 ? ringBuffer.getWritePointer (channel) : nullptr;

    packetBuffer.setSize (streamChannels, framesPerPacket, false, false, false);
    packetBuffer.clear();

    // Queued snapshots carry the old ring's frame numbers, so they are dropped as the counters
    // return to 0.
    timelineQueue.reset();
    ringFramesWritten = 0;
    ringFramesRead = 0;
    streamStartRingFrame = 0;
    // With capture off the rate is 0, and 1 is passed instead.
    timelineChanges.emplace (static_cast<double> (juce::jmax (1, currentSampleRate)));

    if (ringBufferSizeSamples > 0)
    {
        // AbstractFifo keeps one slot free to tell full from empty, so a ring of 480000 holds at
        // most 479999 frames. A null FIFO marks capture as off for the push, the reader and the
        // fill figure.
        ringBufferFifo = std::make_unique<juce::AbstractFifo> (ringBufferSizeSamples);
        ringBufferFifo->reset();
    }
    else
    {
        ringBufferFifo.reset();
    }

    updateBufferFillMilliseconds();
}

// Runs on the audio thread and never waits for room: frames that do not fit are dropped from the
// end of the block. While streaming is off nothing drains the ring, so it fills in about ten
// seconds and then refuses further audio.
void OrraQueltoAudioProcessor::pushAudioToRingBuffer (const juce::AudioBuffer<float>& buffer)
{
    if (ringBufferFifo == nullptr || ringBufferSizeSamples <= 0)
        return;

    const auto channels = juce::jmin (buffer.getNumChannels(), streamChannels);
    const auto frames = buffer.getNumSamples();

    if (channels <= 0 || frames <= 0)
        return;

    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    // The grant comes in two parts when it crosses the ring's end. Writing 256 frames at 479900 in
    // a ring of 480000 gives 100 frames there and 156 from index 0.
    ringBufferFifo->prepareToWrite (frames, start1, size1, start2, size2);

    for (int ringChannel = 0; ringChannel < streamChannels; ++ringChannel)
    {
        // A mono block has channels equal to 1, so both ring channels copy channel 0.
        const auto* source = buffer.getReadPointer (juce::jmin (ringChannel, channels - 1));
        auto* ring = ringChannels[(size_t) ringChannel];

        if (size1 > 0)
            juce::FloatVectorOperations::copy (ring + start1, source, size1);

        if (size2 > 0)
            juce::FloatVectorOperations::copy (ring + start2, source + size1, size2);
    }

    // Publishes the frames to the reader, so it must follow the copies. The count adds what was
    // granted, not what was asked for, to stay in step with the FIFO.
    ringBufferFifo->finishedWrite (size1 + size2);
    ringFramesWritten += size1 + size2;
    updateBufferFillMilliseconds();
}

void OrraQueltoAudioProcessor::updateBufferFillMilliseconds()
{
    if (ringBufferFifo == nullptr || ringBufferSizeSamples <= 0 || currentSampleRate <= 0)
    {
        bufferFillMilliseconds.store (0);
        return;
    }

    const auto ready = static_cast<double> (ringBufferFifo->getNumReady());
    // Truncates: 24000 frames at 48 kHz are 500 ms, and a single packet of 256 shows as 5.
    const auto milliseconds = static_cast<int> (ready / static_cast<double> (currentSampleRate) * 1000.0);
    bufferFillMilliseconds.store (juce::jmax (0, milliseconds));
}

// The caller sizes out for streamChannels channels and size1 + size2 frames; nothing here checks
// it.
void OrraQueltoAudioProcessor::copyFromRing (juce::AudioBuffer<float>& out,
                                             int start1, int size1, int start2, int size2) const
{
    // Through the ring's raw pointers only (see initialiseRingBuffer).
    for (int channel = 0; channel < streamChannels; ++channel)
    {
        const auto* ring = ringChannels[(size_t) channel];
        auto* samples = out.getWritePointer (channel);

        if (size1 > 0)
            juce::FloatVectorOperations::copy (samples, ring + start1, size1);

        if (size2 > 0)
            juce::FloatVectorOperations::copy (samples + size1, ring + start2, size2);
    }
}

//==============================================================================
juce::String OrraQueltoAudioProcessor::sanitiseRoomCode (const juce::String& text)
{
    // Worked example: " My Room #7 " becomes "myroom7", because characters outside the accepted
    // set are removed, not replaced.
    const auto lowered = text.trim().toLowerCase();

    std::string kept;
    kept.reserve (static_cast<size_t> (lowered.getNumBytesAsUTF8()));

    for (auto character = lowered.getCharPointer(); ! character.isEmpty();)
    {
        const auto codePoint = character.getAndAdvance();

        if (isRoomCodeCharacter (codePoint))
            kept.push_back (static_cast<char> (codePoint));
    }

    // Text with nothing usable in it falls back to the same code a new processor starts with.
    return kept.empty() ? juce::String ("default") : juce::String (kept);
}

void OrraQueltoAudioProcessor::setRoomCode (const juce::String& newCode)
{
    // Done before locking, so the reader, which asks for the code for each packet, waits only for
    // the move. A new code applies from the next packet, without a restart.
    auto sanitised = sanitiseRoomCode (newCode);

    const juce::ScopedLock lock (roomCodeLock);
    roomCode = std::move (sanitised);
}

juce::String OrraQueltoAudioProcessor::getRoomCode() const
{
    const juce::ScopedLock lock (roomCodeLock);
    return roomCode;
}

//==============================================================================
void OrraQueltoAudioProcessor::startTestStream()
{
    const juce::ScopedLock lock (readerLock);
    packetSequence = 0;
    streamSamplePosition = 0;
    // Stream frame 0 is the oldest frame still in the ring, so captured audio that waits there
    // goes out first.
    streamStartRingFrame = ringFramesRead;
    // Empty until the first prepare, which may come after this call.
    if (timelineChanges)
        timelineChanges->reset();
    initialiseLocalUdpSocket();
    testStreamRunning.store (true);
}

void OrraQueltoAudioProcessor::stopTestStream()
{
    // Cleared before the lock is requested: the packet loop tests it before each packet, so a pass
    // ends early instead of sending up to 32.
    testStreamRunning.store (false);

    // Waits for a pass in flight: once this returns, no packet of the stopped
    // stream leaves and the socket is no longer in use.
    const juce::ScopedLock lock (readerLock);
    readerActivePercent.store (0);
    closeLocalUdpSocket();
}

void OrraQueltoAudioProcessor::run()
{
    while (! threadShouldExit())
    {
        // Carries the decision out of the locked block, so that the waits below happen without
        // readerLock and start, stop or prepare can get in.
        bool streaming = false;
        {
            const juce::ScopedLock lock (readerLock);
            streaming = isPrepared.load() && testStreamRunning.load();
            if (streaming)
                readFromRingBufferForTest();
        }

        if (streaming)
        {
            // A packet lasts about 5.3 ms at 48 kHz, so 2 ms keeps up. wait, unlike sleep, is cut
            // short when stopThread signals the thread.
            wait (2.0);
        }
        else
        {
            readerActivePercent.store (0);
            // When idle, a newly started stream may take up to about 50 ms to be noticed.
            wait (50.0);
        }
    }
}

void OrraQueltoAudioProcessor::readFromRingBufferForTest()
{
    if (ringBufferFifo == nullptr || ringBufferSizeSamples <= 0)
    {
        readerActivePercent.store (0);
        return;
    }

    int packetsTaken = 0;

    // The flags are tested before the take, so a stop does not pull a packet out of the ring and
    // then lose it.
    while (packetsTaken < maxPacketsPerPass && isPrepared.load() && testStreamRunning.load()
           && takePacketFromRingBuffer())
    {
        sendLocalTestPacket();
        ++packetsTaken;
    }

    if (isPrepared.load() && testStreamRunning.load())
        sendTimelines();

    // Tells whether the latest pass took a packet; it is not a measured share of time.
    readerActivePercent.store (packetsTaken > 0 ? 100 : 0);
    updateBufferFillMilliseconds();
}

bool OrraQueltoAudioProcessor::takePacketFromRingBuffer()
{
    // A partial packet stays for a later pass: with 700 frames waiting, two packets go and 188
    // frames remain. The caller has already checked that the FIFO exists.
    if (ringBufferFifo->getNumReady() < framesPerPacket)
        return false;

    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    ringBufferFifo->prepareToRead (framesPerPacket, start1, size1, start2, size2);

    copyFromRing (packetBuffer, start1, size1, start2, size2);
    // Hands the space back to the audio thread, which may overwrite it at once, so the copy must
    // be finished.
    ringBufferFifo->finishedRead (size1 + size2);
    ringFramesRead += size1 + size2;
    return true;
}

void OrraQueltoAudioProcessor::sendTimelines()
{
    // Blocks from before streaming started have no frame in this stream.
    timelineQueue.drain ([this] (const orra::TimelineSnapshot& snapshot) {
        if (udpSocket == nullptr || ! timelineChanges || snapshot.ringFrame < streamStartRingFrame)
            return;

        auto timeline = snapshot.timeline;
        // Gives the numbering that packets use for their frame position: with a start at 96000,
        // ring frame 96480 becomes stream frame 480.
        timeline.streamFrame = snapshot.ringFrame - streamStartRingFrame;
        if (! timelineChanges->shouldSend (timeline))
            return;

        const auto code = getRoomCode().toStdString();
        timelineDatagram.resize (orra::protocol::timelineDatagramSize (code.size()));
        // The buffer is a member, so its storage is reused between datagrams. A size of 0 means
        // there is nothing to send.
        const auto size = orra::protocol::writeTimeline (code, timeline, timelineDatagram);
        if (size == 0)
            return;

        // Lost with the packets around it when the relay cannot be reached.
        udpSocket->write (destination.address, destination.port, timelineDatagram.data(), static_cast<int> (size));
        timelineChanges->sent (timeline);
        ++timelinesSent;
    });
}

void OrraQueltoAudioProcessor::sendLocalTestPacket()
{
    if (udpSocket == nullptr)
        return;

    // 256 bytes is only the starting size and the stream grows: the samples alone take 256 x 2 x 4
    // = 2048 bytes.
    juce::MemoryOutputStream packet (256);
    writePacket (packet, getRoomCode(), packetSequence, streamSamplePosition);

    // A failed send (unreachable relay, datagram too large) loses this packet only.
    udpSocket->write (destination.address, destination.port, packet.getData(), static_cast<int> (packet.getDataSize()));
    ++packetsSent;

    // Advances even when the send failed, so a lost packet shows as a gap and later audio keeps
    // its position. The third packet carries sequence 2 and frame position 512.
    packetSequence += 1;
    streamSamplePosition += framesPerPacket;
}

// The order and widths here are the wire format. Strings end in a zero byte and numbers are
// little-endian. With room "default" the header is 18 + 8 + 8 + 8 + 4 + 4 + 4 = 54 bytes and the
// packet 2102.
void OrraQueltoAudioProcessor::writePacket (juce::MemoryOutputStream& stream,
                                            const juce::String& code,
                                            int64_t sequence,
                                            int64_t framePosition) const
{
    stream.writeString (packetMagic);
    stream.writeString (code);
    stream.writeInt64 (sequence);
    stream.writeInt64 (framePosition);
    stream.writeInt (currentSampleRate);
    stream.writeInt (streamChannels);
    stream.writeInt (framesPerPacket);

    const auto* left = packetBuffer.getReadPointer (0);
    const auto* right = packetBuffer.getReadPointer (1);

    for (int frame = 0; frame < framesPerPacket; ++frame)
    {
        stream.writeFloat (left[frame]);
        stream.writeFloat (right[frame]);
    }
}

void OrraQueltoAudioProcessor::initialiseLocalUdpSocket()
{
    // Starting twice keeps the open socket. Callers hold readerLock here and when closing.
    if (udpSocket != nullptr)
        return;

    udpSocket = std::make_unique<juce::DatagramSocket> (false);
    ++socketsCreated;
}

void OrraQueltoAudioProcessor::closeLocalUdpSocket()
{
    udpSocket.reset();
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // The JUCE wrapper that calls this takes ownership of the processor.
    return new OrraQueltoAudioProcessor();
}
