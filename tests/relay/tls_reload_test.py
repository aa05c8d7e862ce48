#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""SIGHUP renews the relay's certificate without a restart: a WSS listener
connected before keeps receiving, a new connection gets the new
certificate, and a broken certificate or a key that does not match is
refused with the previous one kept. It also rotates the admin token: the
new one works at once, the old one no longer does, and a token file other
users can read is refused with the one in use kept."""
import base64
import os
import queue
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

relay = sys.argv[1]
work = tempfile.mkdtemp(prefix="orra-tls-reload-")
failures = []


def make_certificate(name):
    cert, key = os.path.join(work, f"{name}-cert.pem"), os.path.join(work, f"{name}-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", f"/CN={name}",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return cert, key, der


first, second = make_certificate("first"), make_certificate("second")
cert_path, key_path = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")


def install(certificate, key):
    # As a renewal tool does: write aside, then rename over the live files.
    for source, target in ((certificate, cert_path), (key, key_path)):
        shutil.copy(source, target + ".new")
        os.replace(target + ".new", target)


install(first[0], first[1])
token_path = os.path.join(work, "admin-token")


def write_token(token, mode=0o600):
    with open(token_path + ".new", "w") as f:
        f.write(token + "\n")
    os.chmod(token_path + ".new", mode)
    os.replace(token_path + ".new", token_path)


write_token("first-admin-token-0123456789")
server = subprocess.Popen([relay, "--udp-address", "127.0.0.1", "--udp-port", "0", "--http-address", "127.0.0.1",
                           "--http-port", "0", "--admin-port", "0", "--threads", "2", "--log-format", "journal",
                           "--tls-cert", cert_path, "--tls-key", key_path, "--admin-token-file", token_path], stderr=subprocess.PIPE, text=True)
log_lines = queue.Queue()
threading.Thread(target=lambda: [log_lines.put(line) for line in server.stderr], daemon=True).start()


def wait_for_log(pattern, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            line = log_lines.get(timeout=0.1)
        except queue.Empty:
            continue
        match = re.search(pattern, line)
        if match:
            return match
    raise SystemExit(f"no log line matching {pattern!r}")


def tls_connection(port):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE  # the certificate is what the test looks at
    raw = socket.create_connection(("127.0.0.1", port), timeout=5)
    return context.wrap_socket(raw, server_hostname="localhost")


def served_certificate(port):
    with tls_connection(port) as tls:
        return tls.getpeercert(binary_form=True)


class Listener:
    """A WSS listener counting the bytes it receives."""

    def __init__(self, port, room):
        self.tls = tls_connection(port)
        key = base64.b64encode(os.urandom(16)).decode()
        self.tls.sendall((f"GET /quelto/{room}/ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                          f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += self.tls.recv(4096)
        if not answer.startswith(b"HTTP/1.1 101"):
            raise SystemExit(f"upgrade refused: {answer[:60]!r}")
        self.received = 0
        self.closed = False
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        try:
            while chunk := self.tls.recv(65536):
                self.received += len(chunk)
        except OSError:
            pass
        self.closed = True


def packet(room, sequence):
    header = b"ORRAQUELTO_PCM_V3\0" + room.encode() + b"\0"
    return header + struct.pack("<qqiii", sequence, sequence * 256, 48000, 2, 256) + bytes(256 * 2 * 4)


try:
    match = wait_for_log(r"udp 127\.0\.0\.1:(\d+), listeners on https 127\.0\.0\.1:(\d+).*admin on http [^:]+:(\d+)")
    udp_port, port, admin_port = int(match.group(1)), int(match.group(2)), int(match.group(3))
    if served_certificate(port) != first[2]:
        failures.append("the first certificate is not served")

    listener = Listener(port, "renewal")
    streaming = True

    def stream():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            sequence = 0
            while streaming:
                udp.sendto(packet("renewal", sequence), ("127.0.0.1", udp_port))
                sequence += 1
                time.sleep(256 / 48000)

    threading.Thread(target=stream, daemon=True).start()

    def still_receiving(what):
        before = listener.received
        time.sleep(0.5)
        if listener.closed or listener.received - before < 50 * 2048:
            failures.append(f"the listener connected before stopped receiving {what}")

    still_receiving("at the start")

    # Renewed: new connections get the new certificate, the listener stays.
    install(second[0], second[1])
    server.send_signal(signal.SIGHUP)
    wait_for_log(r"reload: TLS certificate .* loaded")
    if served_certificate(port) != second[2]:
        failures.append("a new connection did not get the renewed certificate")
    still_receiving("after the renewal")

    # Broken: refused, the renewed one kept.
    for what, (certificate, key) in {
        "a file that is not a certificate": (os.path.join(work, "bogus.pem"), second[1]),
        "a key that does not match": (first[0], second[1]),
    }.items():
        with open(os.path.join(work, "bogus.pem"), "w") as f:
            f.write("not a certificate\n")
        install(certificate, key)
        server.send_signal(signal.SIGHUP)
        line = wait_for_log(r"reload: .*kept the previous TLS certificate.*|reload: .*nothing changed.*").group(0)
        print(f"{what}: {line.strip()}")
        if served_certificate(port) != second[2]:
            failures.append(f"after {what} the renewed certificate is no longer served")
        still_receiving(f"after {what}")
    streaming = False

    def metrics_status(token):
        request = urllib.request.Request(f"http://127.0.0.1:{admin_port}/metrics", headers={"Authorization": f"Bearer {token}"})
        try:
            with urllib.request.urlopen(request, timeout=5) as response:
                return response.status
        except urllib.error.HTTPError as error:
            return error.code

    # A leaked admin token is rotated without a restart.
    write_token("second-admin-token-9876543210")
    server.send_signal(signal.SIGHUP)
    wait_for_log(r"reload: admin token read again .*changed, in use now")
    if (metrics_status("second-admin-token-9876543210"), metrics_status("first-admin-token-0123456789")) != (200, 401):
        failures.append("after the rotation the new admin token is not the one /metrics takes")

    # A token file every user can read is refused; the token in use stays.
    write_token("third-admin-token-readable-by-all", 0o644)
    server.send_signal(signal.SIGHUP)
    print(wait_for_log(r"reload: kept the admin token in use: .*other users").group(0).strip())
    if metrics_status("second-admin-token-9876543210") != 200 or metrics_status("third-admin-token-readable-by-all") != 401:
        failures.append("a world-readable token file replaced the admin token")
finally:
    server.terminate()
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        failures.append("the relay did not stop on SIGTERM")
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("tls reload: ok")
