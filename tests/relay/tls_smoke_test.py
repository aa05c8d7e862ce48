#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""The relay with a certificate: serves HTTPS and WSS, and refuses to start
with a file that is not a certificate, saying why."""
import base64
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile

relay = sys.argv[1]
work = tempfile.mkdtemp(prefix="orra-tls-")
cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                "-keyout", key, "-out", cert], check=True, capture_output=True)
failures = []

# A file that is not a certificate: a clear error, exit 1.
bogus = os.path.join(work, "bogus.pem")
with open(bogus, "w") as f:
    f.write("not a certificate\n")
bad = subprocess.run([relay, "--udp-address", "127.0.0.1", "--udp-port", "0", "--http-address", "127.0.0.1",
                      "--http-port", "0", "--admin-port", "0", "--tls-cert", bogus, "--tls-key", key], capture_output=True, text=True, timeout=10)
if bad.returncode != 1 or "cannot load TLS certificate" not in bad.stderr:
    failures.append(f"bad certificate: exit {bad.returncode}, {bad.stderr.strip()!r}")

server = subprocess.Popen([relay, "--udp-address", "127.0.0.1", "--udp-port", "0", "--http-address", "127.0.0.1",
                           "--http-port", "0", "--admin-port", "0", "--tls-cert", cert, "--tls-key", key], stderr=subprocess.PIPE, text=True)
try:
    line = server.stderr.readline()
    match = re.search(r"listeners on https 127\.0\.0\.1:(\d+)", line)
    if not match:
        raise SystemExit(f"no start line: {line!r}")
    port = int(match.group(1))
    context = ssl.create_default_context(cafile=cert)
    context.check_hostname = False

    def request(text: str) -> bytes:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(text.encode())
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                return data

    health = request("GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    if not health.startswith(b"HTTP/1.1 200"):
        failures.append(f"https /healthz: {health[:60]!r}")

    key_b64 = base64.b64encode(os.urandom(16)).decode()
    upgrade = request("GET /quelto/secure/ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      f"Sec-WebSocket-Key: {key_b64}\r\nSec-WebSocket-Version: 13\r\n\r\n")
    if not upgrade.startswith(b"HTTP/1.1 101"):
        failures.append(f"wss upgrade: {upgrade[:60]!r}")
finally:
    server.terminate()
    server.wait(timeout=10)

for failure in failures:
    print("FAIL:", failure)
print(f"{3 - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
