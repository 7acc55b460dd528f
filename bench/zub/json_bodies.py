#!/usr/bin/env python3
"""Memory and time of hostile JSON argument bodies on the real binary.

Starts the service (empty repository directory, temporary work directory,
max_body at its default of 64 MiB) and posts each body below to /api/builds
as application/json, one at a time, on a connection of its own. For each it
reports the answer's code, the time from the first byte sent to the answer
read, the service's peak resident size during the request above its size
before (VmHWM, started over through /proc/PID/clear_refs before each body),
and its resident size one second after the answer, against before.

Targets: the 36 MiB / 3-million-member body refused in under 1 s, peak growth
under max_body + 16 MiB, resident size back within 5 MiB.

Usage: bench/zub/json_bodies.py BUILD_DIR [PORT]
"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20
MAX_BODY = 64 * MIB


def wide_object(members):
    return b"{" + b",".join(b'"k%d":1' % i for i in range(members)) + b"}"


def bodies():
    yield "3,000,000 members (36 MiB)", wide_object(3_000_000)
    yield "800,000 members (9 MiB)", wide_object(800_000)
    yield "36 MiB of nesting", b'{"a":' + b"[" * (36 * MIB)
    yield "3,000,000 array elements", b'{"a":[' + b"1," * 2_999_999 + b"1]}"
    yield "10,000 members, 36 MiB values", b"{" + b",".join(
        b'"k%d":"%s"' % (i, b"x" * 3770) for i in range(10_000)) + b"}"
    yield "one 36 MiB string, malformed", b'{"memo":"' + b"x" * (36 * MIB) + b'"'


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def post(port, body):
    """Sends the body while reading the answer; returns (code, seconds)."""
    head = (f"POST /api/builds HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    s = socket.create_connection(("127.0.0.1", port))
    start = time.monotonic()

    def send():
        try:
            s.sendall(head + body)
        except OSError:
            pass  # the answer may end the connection first

    sender = threading.Thread(target=send)
    sender.start()
    answer = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        answer += chunk
    elapsed = time.monotonic() - start
    sender.join()
    s.close()
    text = answer.decode(errors="replace")
    code = text.split('"code":', 1)[1].split(",", 1)[0] if '"code":' in text else text[:40]
    return code.strip("} \r\n"), elapsed


def main():
    build = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 18082
    with tempfile.TemporaryDirectory() as d:
        os.makedirs(f"{d}/repo")
        os.makedirs(f"{d}/work")
        with open(f"{d}/vornake.yaml", "w") as f:
            f.write(f"repo: {d}/repo\nworkdir: {d}/work\nhttp_port: {port}\nlogging:\n  path: {d}/log\n")
        service = subprocess.Popen([f"{build}/src/vornake/vornake", "-conf", f"{d}/vornake.yaml"],
                                   stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port)).close()
                    break
                except OSError:
                    time.sleep(0.1)
            print(f"{'body':34} {'code':>5} {'time':>8} {'peak growth':>12} {'after':>9}")
            for name, body in bodies():
                time.sleep(1)
                before = status_kib(service.pid, "VmRSS")
                with open(f"/proc/{service.pid}/clear_refs", "w") as f:
                    f.write("5")
                code, seconds = post(port, body)
                time.sleep(1)
                peak = status_kib(service.pid, "VmHWM") - before
                after = status_kib(service.pid, "VmRSS") - before
                print(f"{name:34} {code:>5} {seconds * 1000:7.0f}ms {peak / 1024:9.1f} MiB {after / 1024:6.1f} MiB")
            print(f"peak growth target: under max_body + 16 MiB = {(MAX_BODY + 16 * MIB) // MIB} MiB")
        finally:
            service.kill()
            service.wait()


if __name__ == "__main__":
    main()
