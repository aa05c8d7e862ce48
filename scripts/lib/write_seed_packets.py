#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""Writes the wire format's worked examples and malformed datagrams
(tests/data/packets.json) as the fuzzer's seed corpus."""
import json
import sys
from pathlib import Path

fixture = json.loads((Path(__file__).resolve().parents[2] / "tests" / "data" / "packets.json").read_text())
out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
for kind in ("examples", "malformed"):
    for index, row in enumerate(fixture[kind]):
        (out / f"seed-{kind}-{index}").write_bytes(bytes.fromhex(row["hex"]))
