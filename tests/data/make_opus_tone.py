#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
# Writes opus-tone.json: 40 frames of a 440 Hz stereo tone at half scale,
# encoded by libopus as the relay encodes its tiers (10 ms, restricted low
# delay, music, 96 kb/s). The page's tests decode it. Run from anywhere:
#   python3 tests/data/make_opus_tone.py > tests/data/opus-tone.json
import ctypes
import json
import math

APPLICATION_RESTRICTED_LOWDELAY = 2051
SET_BITRATE = 4002
SET_SIGNAL = 4024
SIGNAL_MUSIC = 3002
RATE, FRAME, FREQUENCY, AMPLITUDE, BITRATE, COUNT = 48000, 480, 440, 0.5, 96000, 40

opus = ctypes.CDLL("libopus.so.0")
opus.opus_encoder_create.restype = ctypes.c_void_p
error = ctypes.c_int()
encoder = ctypes.c_void_p(opus.opus_encoder_create(RATE, 2, APPLICATION_RESTRICTED_LOWDELAY, ctypes.byref(error)))
if error.value != 0:
    raise SystemExit(f"opus_encoder_create: {error.value}")
opus.opus_encoder_ctl(encoder, SET_BITRATE, ctypes.c_int(BITRATE))
opus.opus_encoder_ctl(encoder, SET_SIGNAL, ctypes.c_int(SIGNAL_MUSIC))

pcm = (ctypes.c_float * (2 * FRAME))()
packet = (ctypes.c_ubyte * 4000)()
frames = []
for index in range(COUNT):
    for i in range(FRAME):
        value = AMPLITUDE * math.sin(2 * math.pi * FREQUENCY * (index * FRAME + i) / RATE)
        pcm[2 * i] = pcm[2 * i + 1] = value
    size = opus.opus_encode_float(encoder, pcm, FRAME, packet, len(packet))
    if size <= 0:
        raise SystemExit(f"opus_encode_float: {size}")
    frames.append(bytes(packet[:size]).hex())
opus.opus_encoder_destroy(encoder)

print(json.dumps({"rate": RATE, "frequency": FREQUENCY, "amplitude": AMPLITUDE, "bitrate": BITRATE,
                  "frames": frames}, indent=1))
