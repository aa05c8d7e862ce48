#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""The relay with a certificate: serves HTTPS and WSS with HSTS, offers only
TLS 1.2 with ECDHE and AEAD ciphers, and 1.3 (as a TLS scanner, sslscan,
sees it), and refuses to start with a file that is not a certificate,
saying why."""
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
    page = request("GET /quelto/secure HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n").lower()
    for header in (b"strict-transport-security: max-age=", b"referrer-policy: no-referrer", b"content-security-policy: default-src 'self'"):
        if header not in page:
            failures.append(f"the page over https lacks {header.decode()!r}")

    scan = subprocess.run(["sslscan", "--no-colour", "--no-heartbleed", "--no-groups", "--no-check-certificate",
                           f"127.0.0.1:{port}"], capture_output=True, text=True, timeout=120)
    accepted = re.findall(r"^(?:Preferred|Accepted)\s+(\S+)\s+\d+ bits\s+(\S+)", scan.stdout, re.M)
    if not accepted:
        failures.append(f"sslscan saw no cipher: {scan.stdout[-400:]!r} {scan.stderr[-200:]!r}")
    for protocol, cipher in accepted:
        strong = protocol == "TLSv1.3" or (protocol == "TLSv1.2" and cipher.startswith("ECDHE-")
                                          and ("GCM" in cipher or "CHACHA20" in cipher))
        if not strong:
            failures.append(f"offers {protocol} {cipher}")
    for old in ("SSLv2", "SSLv3", "TLSv1.0", "TLSv1.1"):
        if not re.search(rf"^{re.escape(old)}\s+disabled", scan.stdout, re.M):
            failures.append(f"sslscan does not show {old} disabled")
    print(f"sslscan: {len(accepted)} cipher suites accepted: " + ", ".join(f"{p} {c}" for p, c in accepted))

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
print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)
