// SPDX-License-Identifier: AGPL-3.0-or-later
/* A small offline LV2 host on lilv: runs a stereo effect over a 32-bit float
 * WAV file in blocks of a given size and writes the result as a float WAV.
 * It supplies what JUCE's LV2 wrapper needs (urid:map, options with the block
 * bounds, boundedBlockLength) and connects empty atom sequences.
 *
 * usage: orra_lv2_offline_host BUNDLE_DIR PLUGIN_URI IN.wav OUT.wav BLOCK_SIZE
 */
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/urid/urid.h>
#include <sndfile.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Runs the whole file through one plug-in instance: main loads the bundle, instantiates the
// plug-in with the mapped options, connects each port once to a buffer kept for the whole run,
// then loops over read, de-interleave, run, interleave and write. mapUri's static table serves
// both the host's own lookups and the plug-in's, so the two agree on the numbers. A check that
// fails ends main through fail, with exit status 1.
#define MAX_URIDS 256
// Bytes reserved behind each atom port's sequence header. The same figure is announced to the
// plug-in as the size of an output port, so the allocation and that announcement must change
// together.
#define ATOM_CAPACITY 8192

static char* uris[MAX_URIDS];
static int numUris = 0;

// An id is the table index plus one, because LV2 reserves 0 for a failed mapping: the first URI
// gets 1, the second 2. Asking again finds the old entry by content, so an id never changes while
// the process runs.
static LV2_URID mapUri (LV2_URID_Map_Handle handle, const char* uri)
{
    (void) handle;
    for (int i = 0; i < numUris; ++i)
        if (strcmp (uris[i], uri) == 0)
            return (LV2_URID) (i + 1);

    // A full table still resolves the URIs it already holds, in the loop above; only a new one
    // gets 0.
    if (numUris == MAX_URIDS)
        return 0;

    // The table keeps its own copy, since the caller's string need not outlive the call.
    uris[numUris] = strdup (uri);
    return (LV2_URID) ++numUris;
}

// Returns 1 so that main can print and leave in one statement. A null detail drops the colon as
// well as the text.
static int fail (const char* message, const char* detail)
{
    fprintf (stderr, "lv2 offline host: %s%s%s\n", message, detail ? ": " : "", detail ? detail : "");
    return 1;
}

int main (int argc, char** argv)
{
    if (argc != 6)
        return fail ("usage: orra_lv2_offline_host BUNDLE_DIR PLUGIN_URI IN.wav OUT.wav BLOCK_SIZE", NULL);

    const char* bundle = argv[1];
    const char* pluginUri = argv[2];
    // atoi gives 0 for text that does not begin with a number, so the check below turns that away
    // too.
    const int blockSize = atoi (argv[5]);
    if (blockSize <= 0)
        return fail ("block size must be positive", argv[5]);

    SF_INFO inInfo;
    // libsndfile expects the format field to be zero when it opens a file for reading.
    memset (&inInfo, 0, sizeof (inInfo));
    SNDFILE* in = sf_open (argv[3], SFM_READ, &inInfo);
    if (in == NULL)
        return fail ("cannot open input", sf_strerror (NULL));
    if (inInfo.channels != 2)
        return fail ("input must be stereo", argv[3]);

    LilvWorld* world = lilv_world_new();
    char bundleUri[4096];
    // The trailing slash makes the URI name a directory, which is the form Lilv needs for a
    // bundle.
    snprintf (bundleUri, sizeof (bundleUri), "%s/", bundle);
    LilvNode* bundleNode = lilv_new_file_uri (world, NULL, bundleUri);
    lilv_world_load_bundle (world, bundleNode);

    LilvNode* uriNode = lilv_new_uri (world, pluginUri);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uriNode);
    if (plugin == NULL)
        return fail ("plug-in not found in the bundle", pluginUri);

    LV2_URID_Map map = { NULL, mapUri };
    // The lower bound is 1 because the last block may be short: 1000 frames at a block size of 256
    // run as 256, 256, 256 and 232.
    const int32_t minBlock = 1;
    const int32_t maxBlock = blockSize;
    const float sampleRate = (float) inInfo.samplerate;
    // The entries point at the locals above, which live until main returns and so outlast the
    // instance. No count is passed; the zeroed entry at the end stops the plug-in's scan.
    const LV2_Options_Option options[] = {
        { LV2_OPTIONS_INSTANCE, 0, mapUri (NULL, LV2_BUF_SIZE__minBlockLength), sizeof (int32_t), mapUri (NULL, LV2_ATOM__Int), &minBlock },
        { LV2_OPTIONS_INSTANCE, 0, mapUri (NULL, LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), mapUri (NULL, LV2_ATOM__Int), &maxBlock },
        { LV2_OPTIONS_INSTANCE, 0, mapUri (NULL, LV2_BUF_SIZE__nominalBlockLength), sizeof (int32_t), mapUri (NULL, LV2_ATOM__Int), &maxBlock },
        { LV2_OPTIONS_INSTANCE, 0, mapUri (NULL, LV2_PARAMETERS__sampleRate), sizeof (float), mapUri (NULL, LV2_ATOM__Float), &sampleRate },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, NULL },
    };
    const LV2_Feature mapFeature = { LV2_URID__map, &map };
    const LV2_Feature optionsFeature = { LV2_OPTIONS__options, (void*) options };
    const LV2_Feature boundedFeature = { LV2_BUF_SIZE__boundedBlockLength, NULL };
    const LV2_Feature* features[] = { &mapFeature, &optionsFeature, &boundedFeature, NULL };

    LilvInstance* instance = lilv_plugin_instantiate (plugin, inInfo.samplerate, features);
    if (instance == NULL)
        return fail ("instantiation failed", pluginUri);

    LilvNode* audioClass = lilv_new_uri (world, LV2_CORE__AudioPort);
    LilvNode* inputClass = lilv_new_uri (world, LV2_CORE__InputPort);
    LilvNode* controlClass = lilv_new_uri (world, LV2_CORE__ControlPort);
    LilvNode* atomClass = lilv_new_uri (world, LV2_ATOM__AtomPort);

    const uint32_t numPorts = lilv_plugin_get_num_ports (plugin);
    // Audio ports are taken in port index order: the first on each side carries the file's channel
    // 0, the second channel 1.
    float* audioIn[2] = { NULL, NULL };
    float* audioOut[2] = { NULL, NULL };
    int numIn = 0, numOut = 0;
    float* controls = calloc (numPorts, sizeof (float));
    // Indexed by port number like the arrays beside it. An entry stays NULL for a port that is not
    // an atom port, and the run loop skips those.
    LV2_Atom_Sequence** atoms = calloc (numPorts, sizeof (LV2_Atom_Sequence*));
    int* atomIsInput = calloc (numPorts, sizeof (int));
    float* defaults = calloc (numPorts, sizeof (float));
    lilv_plugin_get_port_ranges_float (plugin, NULL, NULL, defaults);

    for (uint32_t p = 0; p < numPorts; ++p)
    {
        const LilvPort* port = lilv_plugin_get_port_by_index (plugin, p);
        const int isInput = lilv_port_is_a (plugin, port, inputClass);

        if (lilv_port_is_a (plugin, port, audioClass))
        {
            float* buffer = calloc ((size_t) blockSize, sizeof (float));
            if (isInput && numIn < 2)
                audioIn[numIn++] = buffer;
            else if (! isInput && numOut < 2)
                audioOut[numOut++] = buffer;
            else
                return fail ("more than two audio ports on a side", NULL);
            lilv_instance_connect_port (instance, p, buffer);
        }
        else if (lilv_port_is_a (plugin, port, controlClass))
        {
            // NaN never equals itself, which is what the comparison relies on.
            controls[p] = defaults[p] == defaults[p] ? defaults[p] : 0.0f; /* NaN when there is no default */
            lilv_instance_connect_port (instance, p, &controls[p]);
        }
        else if (lilv_port_is_a (plugin, port, atomClass))
        {
            atoms[p] = calloc (1, sizeof (LV2_Atom_Sequence) + ATOM_CAPACITY);
            atomIsInput[p] = isInput;
            lilv_instance_connect_port (instance, p, atoms[p]);
        }
        else
        {
            lilv_instance_connect_port (instance, p, NULL);
        }
    }

    // The loop below copies both channels without checking, so a missing port would leave it a
    // NULL buffer.
    if (numIn != 2 || numOut != 2)
        return fail ("expected two audio inputs and two audio outputs", NULL);

    // Starting from the input's info carries over the sample rate and channel count; only the
    // format is replaced.
    SF_INFO outInfo = inInfo;
    outInfo.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* out = sf_open (argv[4], SFM_WRITE, &outInfo);
    if (out == NULL)
        return fail ("cannot open output", sf_strerror (NULL));

    lilv_instance_activate (instance);

    float* interleaved = calloc ((size_t) blockSize * 2, sizeof (float));
    const LV2_URID sequenceType = mapUri (NULL, LV2_ATOM__Sequence);
    const LV2_URID chunkType = mapUri (NULL, LV2_ATOM__Chunk);
    sf_count_t frames;

    // Counts are in frames, not samples, hence two floats per frame in the buffer. A read of 0 at
    // the end of the file ends the loop.
    while ((frames = sf_readf_float (in, interleaved, blockSize)) > 0)
    {
        for (sf_count_t i = 0; i < frames; ++i)
        {
            audioIn[0][i] = interleaved[i * 2];
            audioIn[1][i] = interleaved[i * 2 + 1];
        }

        // Done before every run, because the plug-in may overwrite an output's header with what it
        // wrote. An input's size covers only the unit and pad fields, which is how a sequence
        // without events is expressed.
        for (uint32_t p = 0; p < numPorts; ++p)
        {
            if (atoms[p] == NULL)
                continue;
            /* Inputs: an empty sequence. Outputs: room for the plug-in to write. */
            atoms[p]->atom.type = atomIsInput[p] ? sequenceType : chunkType;
            atoms[p]->atom.size = atomIsInput[p] ? sizeof (LV2_Atom_Sequence_Body) : ATOM_CAPACITY;
            atoms[p]->body.unit = 0;
            atoms[p]->body.pad = 0;
        }

        // Passes the frames actually read, so a short last block is not padded and the output
        // keeps the input's length.
        lilv_instance_run (instance, (uint32_t) frames);

        for (sf_count_t i = 0; i < frames; ++i)
        {
            interleaved[i * 2] = audioOut[0][i];
            interleaved[i * 2 + 1] = audioOut[1][i];
        }

        if (sf_writef_float (out, interleaved, frames) != frames)
            return fail ("write failed", sf_strerror (out));
    }

    // Deactivation has to come before the instance is freed, and the instance goes before the
    // world it was made from.
    lilv_instance_deactivate (instance);
    lilv_instance_free (instance);
    // Closing the output completes its WAV header with the final length.
    sf_close (out);
    sf_close (in);
    lilv_world_free (world);
    return 0;
}
