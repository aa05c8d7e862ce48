#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""The relay out of file descriptors: idle connections from outside use up a
low descriptor limit. The relay must not spin on failing accepts, must say so
once, count it, and serve again as soon as descriptors come back."""
import os
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.request

relay = sys.argv[1]
limit = 96
failures = []


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def get(port: int, path: str) -> tuple[int, str]:
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as response:
        return response.status, response.read().decode()


server = subprocess.Popen(["prlimit", f"--nofile={limit}:{limit}", relay, "--udp-address", "127.0.0.1", "--udp-port", "0",
                           "--http-address", "127.0.0.1", "--http-port", "0", "--admin-port", "0",
                           "--max-connections", "1000", "--max-connections-per-address", "1000",
                           "--max-network-share", "1"],
                          stderr=subprocess.PIPE, text=True)
lines = []
try:
    start = server.stderr.readline()
    match = re.search(r"listeners on http 127\.0\.0\.1:(\d+).*admin on http 127\.0\.0\.1:(\d+)", start)
    if not match:
        raise SystemExit(f"no start line: {start!r}")
    http_port, admin_port = int(match.group(1)), int(match.group(2))
    threading.Thread(target=lambda: lines.extend(iter(server.stderr.readline, "")), daemon=True).start()

    idle = [socket.create_connection(("127.0.0.1", http_port)) for _ in range(limit + 60)]
    time.sleep(0.5)
    before = cpu_seconds(server.pid)
    time.sleep(2.0)
    used = cpu_seconds(server.pid) - before
    # A relay retrying accept in a loop burns the whole 2 s.
    if used > 0.4:
        failures.append(f"the relay used {used:.2f} s of CPU in 2 s while out of descriptors")

    for connection in idle:
        connection.close()

    deadline = time.monotonic() + 10
    status = None
    while time.monotonic() < deadline:
        try:
            status, _ = get(http_port, "/healthz")
            break
        except OSError:
            time.sleep(0.2)
    if status != 200:
        failures.append(f"/healthz after the connections closed: {status}")

    _, metrics = get(admin_port, "/metrics")
    paused = re.search(r"^orra_relay_accept_paused_no_descriptors_total (\d+)$", metrics, re.M)
    if not paused or int(paused.group(1)) == 0:
        failures.append("the pauses are not counted in the metrics")

    warnings = [line for line in lines if "out of file descriptors" in line]
    if len(warnings) != 1:
        failures.append(f"expected one log line about descriptors, got {len(warnings)}: {warnings[:3]}")
finally:
    server.terminate()
    server.wait(timeout=10)

for failure in failures:
    print("FAIL:", failure)
print(f"{4 - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
