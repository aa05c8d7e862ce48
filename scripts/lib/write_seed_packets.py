#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""Writes the wire format's worked examples and malformed datagrams
(tests/data/packets.json) as a fuzzer's seed corpus: the stream packets',
or with --timelines the timeline datagrams'."""
import json
import sys
from pathlib import Path

fixture = json.loads((Path(__file__).resolve().parents[2] / "tests" / "data" / "packets.json").read_text())
rows = fixture["timelines"] if "--timelines" in sys.argv[2:] else fixture
out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
for kind in ("examples", "malformed"):
    for index, row in enumerate(rows[kind]):
        (out / f"seed-{kind}-{index}").write_bytes(bytes.fromhex(row["hex"]))
