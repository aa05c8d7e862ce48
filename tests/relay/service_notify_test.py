#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""The relay as systemd runs it (Type=notify): it says READY=1 once it
listens, RELOADING=1 then READY=1 around a SIGHUP, STOPPING=1 on SIGTERM,
and its log lines carry no time of their own when the journal takes them."""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile

relay = sys.argv[1]
work = tempfile.mkdtemp(prefix="orra-notify-")
notify_path = os.path.join(work, "notify")
notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
notify.bind(notify_path)
notify.settimeout(10)
failures = []


def next_state():
    return notify.recv(4096).decode()


# What systemd gives a service whose output goes to the journal.
environment = {**os.environ, "NOTIFY_SOCKET": notify_path, "JOURNAL_STREAM": "8:12345"}
server = subprocess.Popen([relay, "--udp-address", "127.0.0.1", "--udp-port", "0", "--http-address", "127.0.0.1",
                           "--http-port", "0", "--admin-port", "0", "--threads", "1"],
                          stderr=subprocess.PIPE, text=True, env=environment)
try:
    ready = next_state()
    if "READY=1" not in ready:
        failures.append(f"first notification: {ready!r}")
    first_line = server.stderr.readline()
    if not first_line.startswith("orra-quelto-relay listening"):
        failures.append(f"a journal line starts with its message, not a time: {first_line!r}")

    server.send_signal(signal.SIGHUP)
    states = [next_state(), next_state()]
    if not ("RELOADING=1" in states[0] and "READY=1" in states[1]):
        failures.append(f"around a reload: {states!r}")

    server.send_signal(signal.SIGTERM)
    stopping = next_state()
    if "STOPPING=1" not in stopping:
        failures.append(f"on SIGTERM: {stopping!r}")
    if server.wait(timeout=10) != 0:
        failures.append(f"exit status {server.returncode}")
    rest = server.stderr.read()
    if re.search(r"^\d{4}-\d\d-\d\dT", rest, re.MULTILINE):
        failures.append(f"timestamps in the journal's lines: {rest!r}")
finally:
    if server.poll() is None:
        server.kill()
    notify.close()
    os.unlink(notify_path)
    os.rmdir(work)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("service notifications: ok")
