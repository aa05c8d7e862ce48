// SPDX-License-Identifier: AGPL-3.0-or-later
// Scans and loads the built VST3 and LV2 plug-ins as a DAW would and checks
// what a host sees: identity, buses, layouts, parameters, programs, latency,
// state, bit-exact audio, the editor, and the host's transport as it leaves
// the plug-in.
#include "XClick.h"
#include "helpers/UdpReceiver.h"

#include <StreamPacket.h>
#include <TimelineDatagram.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <gtest/gtest.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace
{
// The names of the programs a VST3 plug-in lists, read through its IUnitInfo
// as a VST3 host (and Steinberg's validator) reads them.
juce::StringArray vst3ProgramNames (juce::AudioPluginInstance& plugin)
{
    // getExtensions calls the visit method that matches the plug-in's format, and the others do
    // nothing by default. For a plug-in that is not a VST3, names therefore stays empty.
    struct Visitor final : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override
        {
            auto* component = client.getIComponentPtr();
            Steinberg::Vst::IUnitInfo* units = nullptr;
            // A successful queryInterface adds a reference, which the release at the end gives
            // back. Leaving early here holds no reference and leaves the list empty, so the
            // caller's comparison fails instead of the test crashing.
            if (component == nullptr
                || component->queryInterface (Steinberg::Vst::IUnitInfo::iid, reinterpret_cast<void**> (&units)) != Steinberg::kResultOk
                || units == nullptr)
                return;

            for (Steinberg::int32 list = 0; list < units->getProgramListCount(); ++list)
            {
                Steinberg::Vst::ProgramListInfo info {};
                if (units->getProgramListInfo (list, info) != Steinberg::kResultOk)
                    continue;
                // Programs are asked for by the list's own id, not by its index among the lists;
                // the two need not be equal.
                for (Steinberg::int32 program = 0; program < info.programCount; ++program)
                {
                    Steinberg::Vst::String128 name {};
                    // The name arrives as null-terminated UTF-16 in a fixed array on the stack;
                    // juce::String makes its own copy before the array goes away.
                    if (units->getProgramName (info.id, program, name) == Steinberg::kResultOk)
                        names.add (juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (name))));
                }
            }
            units->release();
        }

        juce::StringArray names;
    };

    Visitor visitor;
    plugin.getExtensions (visitor);
    return visitor.names;
}

// The parameter of the HostedPlugin suite. The name also becomes the last part of the test's name,
// so it may hold only letters and digits.
struct FormatCase
{
    const char* name;
    bool isVst3;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FormatCase. Without it a failure would show the struct as raw bytes.
void PrintTo (const FormatCase& format, std::ostream* out)
{
    *out << format.name;
}

// JUCE's LV2 host cannot map a bundle path with a space to a URI for the
// editor, so it loads a copy of the bundle from a path without one.
juce::String lv2BundleWithoutSpaces()
{
    // Owns a temporary directory for as long as the object lives. The directory is declared before
    // bundle because bundle's initialiser is built from it, and members are initialised in order
    // of declaration.
    struct Copy
    {
        // One copy per process: CTest runs these tests in parallel.
        juce::File directory = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                   .getChildFile ("orra-quelto-host-test-" + juce::Uuid().toString());
        juce::File bundle = directory.getChildFile ("OrraQuelto.lv2");

        Copy()
        {
            // The results are not looked at here: if the copy fails, load() finds no plug-in in
            // the bundle and reports that.
            directory.createDirectory();
            juce::File (ORRA_LV2_BUNDLE).copyDirectoryTo (bundle);
        }

        ~Copy() { directory.deleteRecursively(); }
    };

    // Made on the first call and deleted when the process exits, so that the bundle's files stay
    // in place for each instance loaded in between.
    static const Copy copy;
    return copy.bundle.getFullPathName();
}

// Scans the bundle of one format and creates an instance from what the scan found. A problem is
// recorded as a test failure and gives nullptr, so callers check the pointer with ASSERT_NE before
// they use it.
std::unique_ptr<juce::AudioPluginInstance> load (bool vst3, double rate = 48000.0, int block = 512)
{
    juce::AudioPluginFormatManager formats;
    juce::OwnedArray<juce::PluginDescription> found;
    std::unique_ptr<juce::AudioPluginFormat> format;

    if (vst3)
        format = std::make_unique<juce::VST3PluginFormat>();
    else
        format = std::make_unique<juce::LV2PluginFormat>();

    // The scan needs the format while this function still owns it, so it comes before the format
    // is handed to the manager.
    format->findAllTypesForFile (found, vst3 ? juce::String (ORRA_VST3_BUNDLE) : lv2BundleWithoutSpaces());
    if (found.size() != 1)
    {
        ADD_FAILURE() << "expected one plug-in in the bundle, found " << found.size();
        return nullptr;
    }

    // addFormat takes ownership of the raw pointer, hence release() and not get(), which would
    // delete the format twice.
    formats.addFormat (format.release());
    juce::String error;
    auto instance = formats.createPluginInstance (*found[0], rate, block, error);
    EXPECT_NE (instance, nullptr) << error;
    return instance;
}

// GoogleTest builds a new fixture for each test, so no test sees a plug-in that another has
// changed. The instance is loaded at the default 48000 Hz and 512 frames; GetParam() is already
// valid while members are initialised.
class HostedPlugin : public ::testing::TestWithParam<FormatCase>
{
protected:
    std::unique_ptr<juce::AudioPluginInstance> plugin = load (GetParam().isVst3);
};

// Makes samples that a plug-in doing arithmetic on the audio would be likely to alter: a negative
// zero, denormals, values far outside -1 to 1, and random values from -2 up to 2.
juce::AudioBuffer<float> hostileNoise (int channels, int frames, juce::Random& random)
{
    juce::AudioBuffer<float> buffer (channels, frames);
    const float specials[] = { -0.0f, std::numeric_limits<float>::denorm_min(), -1.0e-40f, 3.0f, -7.5f, 1.0e30f };

    // In a cycle of 17 samples the first 6 are specials and the other 11 random. The channel
    // number shifts the cycle: sample 0 is -0.0 in channel 0 but the smallest denormal in channel
    // 1, so swapped or duplicated channels show even in a block of one frame.
    for (int channel = 0; channel < channels; ++channel)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (channel, i, (i + channel) % 17 < 6 ? specials[(i + channel) % 17]
                                                                 : 4.0f * random.nextFloat() - 2.0f);
    return buffer;
}

// Compares memory and not values, because -0.0f == 0.0f would hide a lost sign. The sizes come
// from a, so b must have at least as many channels and samples.
bool sameBits (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    for (int channel = 0; channel < a.getNumChannels(); ++channel)
        if (std::memcmp (a.getReadPointer (channel), b.getReadPointer (channel), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}
} // namespace

TEST_P (HostedPlugin, LooksLikeAPassThroughEffectToTheHost)
{
    ASSERT_NE (plugin, nullptr);
    const auto description = plugin->getPluginDescription();

    EXPECT_EQ (plugin->getName(), "Orra Quelto");
    EXPECT_FALSE (description.isInstrument);
    EXPECT_EQ (description.manufacturerName, "Orra Vintel");
    EXPECT_FALSE (plugin->acceptsMidi());
    EXPECT_FALSE (plugin->producesMidi());
    EXPECT_EQ (plugin->getBusCount (true), 1);
    EXPECT_EQ (plugin->getBusCount (false), 1);
    EXPECT_EQ (plugin->getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (plugin->getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (plugin->getMainBusNumInputChannels(), 2);
    EXPECT_EQ (plugin->getMainBusNumOutputChannels(), 2);
    // JUCE's VST3 wrapper publishes a program list only for more than one program.
    EXPECT_EQ (plugin->getNumPrograms(), GetParam().isVst3 ? 0 : 1);
    // One program, with a name every host shows the same way.
    const auto programNames = GetParam().isVst3 ? vst3ProgramNames (*plugin) : juce::StringArray (plugin->getProgramName (0));
    // The whole list is compared, so an additional program, a missing one or an empty name fails
    // as well.
    EXPECT_EQ (programNames, juce::StringArray ("Untitled"));
    EXPECT_EQ (plugin->getLatencySamples(), 0);
    EXPECT_EQ (plugin->getTailLengthSeconds(), 0.0);

    // The wrappers give hosts one bypass parameter; the plug-in has none of its own.
    const auto& parameters = plugin->getParameters();
    // No parameter at all passes too. If there is one, it must be the very object the host side
    // returns as its bypass, not merely one with a similar name.
    ASSERT_LE (parameters.size(), 1);
    if (parameters.size() == 1)
        EXPECT_EQ (parameters[0], plugin->getBypassParameter());
}

TEST_P (HostedPlugin, AcceptsExactlyMatchingMonoAndStereoLayouts)
{
    ASSERT_NE (plugin, nullptr);
    // A VST3 host switches buses off by deactivating them, which the wrapper
    // handles without changing the processor's layout; so only enabled sets here.
    juce::Array<juce::AudioChannelSet> sets;
    // Tries the usual layout for each count from 1 to 8 as input against each as output, 64 pairs
    // in all, including mismatched ones such as 1 in and 2 out.
    for (int channels = 1; channels <= 8; ++channels)
        sets.add (juce::AudioChannelSet::canonicalChannelSet (channels));

    juce::StringArray accepted;
    for (const auto& input : sets)
        for (const auto& output : sets)
        {
            // The check only asks whether a layout would do and does not apply it, so the pairs do
            // not influence one another.
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (input);
            layout.outputBuses.add (output);
            if (plugin->checkBusesLayoutSupported (layout))
                accepted.add (juce::String (input.size()) + "/" + juce::String (output.size()));
        }

    // LV2 bundles declare fixed ports, so an LV2 host sees stereo only.
    const auto expected = GetParam().isVst3 ? juce::StringArray { "1/1", "2/2" } : juce::StringArray { "2/2" };
    // The order counts in this comparison: inputs run in the outer loop, so 1/1 is added before
    // 2/2.
    EXPECT_EQ (accepted, expected) << accepted.joinIntoString (", ").toStdString();
}

TEST_P (HostedPlugin, SavedStateHoldsNothingOfItsOwnAndRestoringChangesNothing)
{
    ASSERT_NE (plugin, nullptr);
    juce::MemoryBlock before;
    // The later state is compared with this snapshot and not with an empty block, so that data the
    // format's wrapper adds by itself does not matter.
    plugin->getStateInformation (before);

    juce::Random random (3);
    juce::MemoryBlock garbage (4096);
    random.fillBitsRandomly (garbage.getData(), garbage.getSize());
    // Restores 4096 random bytes and then nothing at all, as a damaged or empty project might.
    // Both calls have to return normally and leave the saved state as it was. The fixed seed makes
    // a failure repeatable.
    plugin->setStateInformation (garbage.getData(), static_cast<int> (garbage.getSize()));
    plugin->setStateInformation (nullptr, 0);

    juce::MemoryBlock after;
    plugin->getStateInformation (after);
    EXPECT_EQ (before, after);
}

TEST_P (HostedPlugin, AudioComesBackBitForBit)
{
    struct RunCase
    {
        double rate;
        int block;
        int channels;
    };

    std::vector<RunCase> runs;
    for (const double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
        for (const int block : { 1, 64, 512, 4096 })
            runs.push_back ({ rate, block, 2 });
    // Mono runs through VST3 only, since the LV2 accepts no layout but stereo. That makes 16
    // stereo runs for both formats and a 17th run for VST3.
    if (GetParam().isVst3)
        runs.push_back ({ 48000.0, 256, 1 });

    // One generator serves all the runs, so the random samples differ from block to block, and a
    // plug-in that returned an earlier block would be caught.
    juce::Random random (17);

    for (const auto& run : runs)
    {
        // Rate and block size are given at creation, so each run loads an instance of its own and
        // leaves the fixture's plugin alone.
        auto instance = load (GetParam().isVst3, run.rate, run.block);
        ASSERT_NE (instance, nullptr);

        // The layout has to be set before prepareToPlay, because a layout cannot be changed while
        // the plug-in is prepared to play.
        if (run.channels == 1)
        {
            juce::AudioProcessor::BusesLayout mono;
            mono.inputBuses.add (juce::AudioChannelSet::mono());
            mono.outputBuses.add (juce::AudioChannelSet::mono());
            ASSERT_TRUE (instance->setBusesLayout (mono));
        }

        instance->prepareToPlay (run.rate, run.block);
        juce::MidiBuffer midi;

        // Several blocks in a row, so that something carried over from one block into the next
        // would show.
        for (int repeat = 0; repeat < 4; ++repeat)
        {
            auto buffer = hostileNoise (run.channels, run.block, random);
            // processBlock overwrites the buffer in place, so a deep copy is kept to compare with.
            const auto original = buffer;
            instance->processBlock (buffer, midi);
            ASSERT_TRUE (sameBits (buffer, original)) << run.rate << " Hz, block " << run.block << ", " << run.channels << " ch";
        }

        // A format may offer no bypass, and then this part is left out. 1.0 is the top of the
        // normalised range and switches bypass on; the audio must come through unchanged in this
        // state too.
        if (auto* bypass = instance->getBypassParameter())
        {
            bypass->setValueNotifyingHost (1.0f);
            auto buffer = hostileNoise (run.channels, run.block, random);
            const auto original = buffer;
            instance->processBlock (buffer, midi);
            EXPECT_TRUE (sameBits (buffer, original)) << "bypassed";
        }

        // Preparing again, as a host does when it switches offline rendering.
        instance->setNonRealtime (true);
        instance->prepareToPlay (run.rate, run.block);
        instance->releaseResources();
    }
}

TEST_P (HostedPlugin, EditorOpensAtItsFixedSizeAgainAndAgain)
{
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->hasEditor());

    // The skip comes after the hasEditor check, so the LV2 must still say that it has an editor.
    if (! GetParam().isVst3)
        GTEST_SKIP() << "JUCE 8.0.6's LV2 host passes the bundle path where a URI belongs when it opens a "
                        "plug-in UI, and the UI then fails under X; the editor is checked through VST3";

    for (int i = 0; i < 20; ++i)
    {
        // createEditorIfNeeded returns the editor that is already open if there is one. The reset
        // at the end of each round is what makes the next round build a new one.
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        EXPECT_EQ (editor->getWidth(), 560) << i;
        EXPECT_EQ (editor->getHeight(), 610) << i;
        editor->setSize (900, 300); // a size the host proposes
        // Handles pending window messages for 10 ms, so that the proposed size has reached the
        // editor before it is asked about.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        EXPECT_FALSE (editor->isResizable());
        editor.reset();
    }
}

namespace
{
// A DAW's transport at 120 bpm in 4/4, looping bars 5 to 9, advanced block by block.
class TestTransport final : public juce::AudioPlayHead
{
public:
    static constexpr double bpm = 120.0;
    // Positions count quarter notes from 0 and a 4/4 bar has four of them, so bar 5 starts at 4 *
    // 4 = 16 and bar 9 at 8 * 4 = 32.
    static constexpr double loopStartPpq = 16.0;
    static constexpr double loopEndPpq = 32.0;

    explicit TestTransport (double sampleRate) : rate (sampleRate) {}

    // Everything is worked out from the sample count, so the fields agree with one another for
    // each block. The loop is only reported: the position runs on past its end and does not wrap.
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (playing);
        info.setTimeInSamples (samples);
        info.setTimeInSeconds ((double) samples / rate);
        info.setPpqPosition (ppqAt (samples));
        info.setBpm (bpm);
        info.setTimeSignature (TimeSignature { 4, 4 });
        // Rounds down to a multiple of four quarter notes: at position 14 the bar began at 12.
        info.setPpqPositionOfLastBarStart (std::floor (ppqAt (samples) / 4.0) * 4.0);
        info.setIsLooping (true);
        info.setLoopPoints (LoopPoints { loopStartPpq, loopEndPpq });
        return info;
    }

    // At 48000 Hz, sample 24000 is half a second in, which is one quarter note at 120 bpm. The
    // test also uses this to work out what a sent timeline should say.
    double ppqAt (juce::int64 sample) const { return (double) sample / rate * bpm / 60.0; }
    void advance (int frames) { samples += playing ? frames : 0; }

    const double rate;
    juce::int64 samples = 0;
    bool playing = true;
};

// A parsed timeline with a room code of its own, copied so that the entry does not depend on the
// datagram it was read from.
struct SentTimeline
{
    std::string roomCode;
    orra::protocol::HostTimeline timeline;
};
} // namespace

// The plug-in streams only once its editor's Start Stream is pressed, so the
// test presses it as a user would: JUCE's LV2 host cannot open the editor
// (see above), so this runs through VST3, whose ProcessContext carries the
// transport across the plug-in boundary.
TEST (HostedTransport, TheTimelineLeavesTheVst3BesideItsStream)
{
    if (juce::String (ORRA_RELAY_ADDRESS) != "127.0.0.1")
        GTEST_SKIP() << "this build streams to a relay at " << ORRA_RELAY_ADDRESS << ", not on this machine";

    // The plug-in sends to the build-time relay: the test stands in for it.
    orra::test::UdpReceiver relay (ORRA_RELAY_PORT);
    ASSERT_TRUE (relay.isBound()) << "UDP 127.0.0.1:" << ORRA_RELAY_PORT
                                  << " is taken (a relay running?); the plug-in streams there";

    constexpr double rate = 48000.0;
    constexpr int block = 512;
    auto plugin = load (true, rate, block);
    ASSERT_NE (plugin, nullptr);
    TestTransport transport (rate);
    // The plug-in is given a pointer and not a copy, so changes the test makes to transport show
    // in the next block.
    plugin->setPlayHead (&transport);
    plugin->prepareToPlay (rate, block);

    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    // The editor becomes a desktop window of its own at a known place, so that its position on the
    // screen can be turned into a point to click.
    editor->setTopLeftPosition (40, 40);
    editor->addToDesktop (0);
    editor->setVisible (true);

    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    std::vector<SentTimeline> timelines;
    std::vector<std::vector<std::uint8_t>> datagrams;

    // Plays the transport in about real time, so that the editor's timers and
    // the reader thread run as they do in a DAW.
    const auto play = [&] (double seconds)
    {
        // Rounds down to whole blocks: half a second is 46.875 blocks, so 46 are played. A block
        // holds about 10.7 ms of audio and the loop below waits 10 ms for each.
        const auto blocks = (int) (seconds * rate / block);
        for (int i = 0; i < blocks; ++i)
        {
            buffer.clear();
            plugin->processBlock (buffer, midi);
            // The transport moves after the block is processed, so the plug-in sees the position
            // of the block's first frame.
            transport.advance (block);
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        }

        // take() empties the receiver; adding to the list keeps the datagrams of successive calls
        // in the order they arrived.
        for (auto& datagram : relay.take())
            datagrams.push_back (std::move (datagram));
    };

    const auto streamPackets = [&]
    {
        return std::count_if (datagrams.begin(), datagrams.end(),
                              [] (const auto& d) { return orra::protocol::parsePacket (d).ok(); });
    };

    play (0.5); // the editor maps and embeds
    // The offset is in pixels from the editor's top left corner and has to lie on the Start Stream
    // button, so it must follow the button if the layout changes.
    const auto startButton = editor->getScreenPosition() + juce::Point<int> (148, 162);
    // Presses again only while no stream packet has arrived, at most ten times, as an early click
    // may come before the window can take it. A running stream is not clicked again.
    for (int attempt = 0; attempt < 10 && streamPackets() == 0; ++attempt)
    {
        ASSERT_TRUE (orra::test::clickOnScreen (startButton.x, startButton.y)) << "no X display with XTest";
        play (0.5);
    }
    ASSERT_GT (streamPackets(), 0) << "pressing Start Stream sent nothing";

    play (1.5);
    const auto locatedTo = (juce::int64) (rate * 60.0); // bar 31, inside no loop
    // Set between two blocks, so the next block starts exactly at this sample. The check for the
    // locate relies on that when it compares for equality.
    transport.samples = locatedTo;
    play (0.5);
    transport.playing = false;
    play (0.5);

    // The editor goes before the plug-in it belongs to. The receiver is emptied once more after
    // both are gone, so that datagrams sent up to the end are checked as well.
    editor.reset();
    plugin->releaseResources();
    plugin.reset();
    for (auto& datagram : relay.take())
        datagrams.push_back (std::move (datagram));

    std::string streamRoom;
    for (const auto& datagram : datagrams)
    {
        if (orra::protocol::isTimelineDatagram (datagram))
        {
            const auto parsed = orra::protocol::parseTimeline (datagram);
            ASSERT_TRUE (parsed.ok()) << orra::protocol::toString (parsed.error);
            timelines.push_back ({ std::string (parsed.roomCode), parsed.timeline });
        }
        else if (const auto packet = orra::protocol::parsePacket (datagram); packet.ok())
        {
            // The first packet decides which room is expected. Packets and timelines are then held
            // to it, so a second sender on this port is noticed.
            if (streamRoom.empty())
                streamRoom = std::string (packet.packet.roomCode);
            ASSERT_EQ (packet.packet.roomCode, streamRoom) << "packets of another stream reached the port";
        }
        else
            FAIL() << "the plug-in sent a datagram that is neither: " << datagram.size() << " bytes";
    }

    ASSERT_FALSE (timelines.empty()) << "the stream went out without its timeline";
    ASSERT_FALSE (streamRoom.empty());

    const auto& first = timelines.front().timeline;
    bool sawLocate = false, sawStop = false;
    for (const auto& [room, timeline] : timelines)
    {
        SCOPED_TRACE (testing::Message() << "stream frame " << timeline.streamFrame);
        EXPECT_EQ (room, streamRoom);
        // These fields are optional and are dereferenced below, so a missing one has to end the
        // test here.
        ASSERT_TRUE (timeline.timeInSamples && timeline.ppqPosition && timeline.bpm && timeline.signature
                     && timeline.barStartPpq && timeline.loop);
        EXPECT_EQ (*timeline.bpm, TestTransport::bpm);
        EXPECT_EQ (*timeline.signature, (orra::protocol::TimeSignature { 4, 4 }));
        // Compared with a small tolerance because the position is the result of floating-point
        // arithmetic, while the tempo is a constant passed through and must match exactly.
        EXPECT_NEAR (*timeline.ppqPosition, transport.ppqAt (*timeline.timeInSamples), 1e-9);
        EXPECT_NEAR (*timeline.barStartPpq, std::floor (*timeline.ppqPosition / 4.0) * 4.0, 1e-9);
        EXPECT_TRUE (timeline.looping);
        EXPECT_EQ (*timeline.loop, (orra::protocol::LoopPoints { TestTransport::loopStartPpq, TestTransport::loopEndPpq }));
        EXPECT_GE (timeline.streamFrame, 0);

        // Every block entered the stream, so host samples and stream frames
        // move together until the locate.
        if (*timeline.timeInSamples < locatedTo)
        {
            // The difference between both counts stays what it was in the first timeline. If the
            // stream began at host sample 23552, after 46 blocks, it is 23552 until the locate.
            EXPECT_EQ (*timeline.timeInSamples - timeline.streamFrame, *first.timeInSamples - first.streamFrame);
        }
        sawLocate = sawLocate || *timeline.timeInSamples == locatedTo;
        sawStop = sawStop || ! timeline.playing;
        // sawStop already includes this timeline, so the line holds for playing ones before the
        // stop and stopped ones after it, and fails for a playing one that follows a stopped one.
        EXPECT_EQ (timeline.playing, ! sawStop) << "started again after the stop";
    }
    EXPECT_TRUE (first.playing);
    EXPECT_TRUE (sawLocate) << "the locate went out with no datagram at the block it happened";
    EXPECT_TRUE (sawStop) << "the stop went out with no datagram";
    // A heartbeat at least once a second besides the changes, over three seconds of streaming.
    EXPECT_GE (timelines.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P (Formats, HostedPlugin,
                          ::testing::Values (FormatCase { "VST3", true }, FormatCase { "LV2", false }),
                          [] (const auto& info) { return std::string (info.param.name); });

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    // Has to run before JUCE is initialised on the next line, which may look the atoms up.
    orra::test::makeWindowManagerAtoms();
    // Makes this thread JUCE's message thread and must outlive the tests, since loading plug-ins,
    // opening editors and running the dispatch loop depend on it.
    const juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
