#!/usr/bin/env python3
"""Writes a few well-formed stream packets as a seed corpus for the fuzzer."""
import struct
import sys
from pathlib import Path


def packet(room: bytes, sequence: int, rate: int) -> bytes:
    header = b"ORRAQUELTO_PCM_V3\0" + room + b"\0"
    header += struct.pack("<qqiii", sequence, sequence * 256, rate, 2, 256)
    samples = struct.pack("<512f", *[(i % 64) / 64.0 - 0.5 for i in range(512)])
    return header + samples


out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
for name, room, sequence, rate in [("default", b"default", 0, 48000), ("short", b"a", 7, 44100), ("long", b"studio-b_2" * 20, 99, 192000)]:
    (out / f"seed-{name}").write_bytes(packet(room, sequence, rate))
