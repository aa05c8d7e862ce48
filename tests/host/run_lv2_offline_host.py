#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""Runs the built LV2 bundle outside JUCE: lv2info's view of its ports, and
the lilv offline host at several block sizes, checking the audio comes back
bit for bit."""
import random
import struct
import subprocess
import sys
from pathlib import Path

host, bundle, work = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])
uri = "https://orravintel.example/plugins/orra-quelto"
work.mkdir(parents=True, exist_ok=True)


def write_float_wav(path: Path, frames: list[tuple[float, float]], rate: int) -> None:
    data = b"".join(struct.pack("<ff", left, right) for left, right in frames)
    fmt = struct.pack("<HHIIHH", 3, 2, rate, rate * 8, 8, 32)  # IEEE float, stereo
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    path.write_bytes(b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks)


def float_data(path: Path) -> bytes:
    raw = path.read_bytes()
    position = 12
    while position < len(raw):
        chunk_id, size = raw[position:position + 4], struct.unpack("<I", raw[position + 4:position + 8])[0]
        if chunk_id == b"data":
            return raw[position + 8:position + 8 + size]
        position += 8 + size + (size & 1)
    raise SystemExit(f"{path}: no data chunk")


failures = []

info = subprocess.run(["lv2info", uri], capture_output=True, text=True, env={"LV2_PATH": str(bundle.parent)})
ports = info.stdout.split("\n\tPort ")[1:]
audio_in = sum("AudioPort" in p and "InputPort" in p for p in ports)
audio_out = sum("AudioPort" in p and "OutputPort" in p for p in ports)
control_in = [p.split("\n")[0] for p in ports if "ControlPort" in p and "InputPort" in p]
print(f"lv2info: {len(ports)} ports, {audio_in} audio in, {audio_out} audio out, control inputs: {control_in}")
if info.returncode != 0 or audio_in != 2 or audio_out != 2:
    failures.append("lv2info does not show two audio inputs and two audio outputs")
for port in ports:
    if "ControlPort" in port and "InputPort" in port and not any(s in port.lower() for s in ("freewheel", "enabled")):
        failures.append(f"unexpected control input (a parameter?): {port.splitlines()[0]}")

# The one program is an LV2 preset; hosts list it by its label.
turtle = "".join(path.read_text() for path in bundle.glob("*.ttl"))
if "a pset:Preset" not in turtle or 'rdfs:label "Untitled"' not in turtle:
    failures.append("the preset is not labelled \"Untitled\"")

random.seed(7)
rate = 48000
specials = [0.0, -0.0, 1.0, -1.0, 4.5, -3.25, 1e-40, -1e-42, 3.0e38]
frames = [(random.uniform(-2, 2), random.uniform(-2, 2)) for _ in range(rate)]
for i, value in enumerate(specials):
    frames[i] = (value, specials[-1 - i])
source = work / "input.wav"
write_float_wav(source, frames, rate)
expected = float_data(source)

for block in (64, 512, 1000):
    target = work / f"output-{block}.wav"
    run = subprocess.run([host, str(bundle), uri, str(source), str(target), str(block)], capture_output=True, text=True)
    if run.returncode != 0:
        failures.append(f"block {block}: host failed: {run.stderr.strip()}")
    elif float_data(target) != expected:
        failures.append(f"block {block}: output differs from input")
    else:
        print(f"block {block}: {len(frames)} frames bit for bit")

for failure in failures:
    print("FAIL:", failure)
print(f"{5 - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
