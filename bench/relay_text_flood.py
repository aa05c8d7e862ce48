#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""What a listener that floods requests and never reads costs the relay's
memory: one WebSocket joins a made-up room with a 4 KiB receive buffer it
never reads, and sends small tier requests as fast as it can (each refused or
too-fast request asks the relay for a reply). Measured from outside through
/proc, in one run next to a baseline of the same listener sending nothing.

Usage: relay_text_flood.py <relay binary> [seconds per run, default 20]"""
import base64
import os
import re
import socket
import struct
import subprocess
import sys
import time

relay = sys.argv[1]
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmRSS:\s+(\d+)", status.read()).group(1))


def masked_text(payload):
    mask = os.urandom(4)
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return struct.pack("!BB", 0x81, 0x80 | len(payload)) + mask + body


def run(flood):
    server = subprocess.Popen([relay, "--udp-address", "127.0.0.1", "--udp-port", "0", "--http-address", "127.0.0.1",
                               "--http-port", "0", "--admin-port", "0", "--threads", "1"],
                              stderr=subprocess.PIPE, text=True)
    try:
        match = re.search(r"listeners on http 127\.0\.0\.1:(\d+)", server.stderr.readline())
        port = int(match.group(1))
        time.sleep(0.5)
        before = rss_kib(server.pid)

        peer = socket.socket()
        peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        peer.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        peer.sendall((f"GET /quelto/made-up-room/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += peer.recv(1)
        peer.setblocking(False)

        request = masked_text(b'{"type":"tier","tier":"high"}')
        sent, peak = 0, before
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if flood:
                try:
                    sent += peer.send(request * 64)
                except (BlockingIOError, ConnectionError):
                    time.sleep(0.001)
            else:
                time.sleep(0.01)
            peak = max(peak, rss_kib(server.pid)) if sent % 64 == 0 else peak
        peak = max(peak, rss_kib(server.pid))
        # Whether the relay has closed it: what it wrote waits unread, then EOF or a reset.
        closed = False
        peer.setblocking(True)
        peer.settimeout(2.0)
        try:
            while chunk := peer.recv(65536):
                pass
            closed = True
        except ConnectionError:
            closed = True
        except TimeoutError:
            pass
        peer.close()
        return before, peak, sent, closed
    finally:
        server.terminate()
        server.wait(timeout=10)


baseline = run(False)
flood = run(True)
print(f"text flood from one listener that never reads, {seconds:.0f} s each run:")
print(f"{'run':<10} {'RSS before':>12} {'RSS peak':>12} {'growth':>10} {'bytes sent':>12} {'closed by relay':>16}")
for name, (before, peak, sent, closed) in (("baseline", baseline), ("flood", flood)):
    print(f"{name:<10} {before:>9} KiB {peak:>9} KiB {peak - before:>6} KiB {sent:>12} {str(closed):>16}")
print(f"flood growth / baseline growth: {(flood[1] - flood[0]) / max(1, baseline[1] - baseline[0]):.1f}x "
      f"({flood[1] - flood[0]} KiB against {baseline[1] - baseline[0]} KiB)")
