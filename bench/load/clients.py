#!/usr/bin/env python3
"""Many, slow and idle clients against one HTTP server, and a probe that times
normal requests meanwhile.

  clients.py idle HOST:PORT N SECONDS [PATH]
      opens N keep-alive connections, sends one GET on each, reads the answer
      and then holds them idle for SECONDS; prints how many were answered and
      how many the server closed meanwhile.
  clients.py slowloris HOST:PORT N SECONDS
      N clients each send a request header one byte every 5 s; a client the
      server closes connects again at once. Prints the closes seen.
  clients.py silent HOST:PORT N SECONDS [SOURCES]
      N connections that send nothing, spread over SOURCES loopback client
      addresses (127.0.3.1 and on; default 1: 127.0.0.1); a connection the
      server closes connects again at once. Prints the closes seen.
  clients.py halfheader HOST:PORT N SECONDS [SOURCES]
      N connections, spread over SOURCES addresses as above, that each send
      half a request header and nothing more; a connection the server closes
      connects again at once. Prints the closes seen.
  clients.py probe HOST:PORT PATH COUNT [INTERVAL_MS]
      COUNT sequential GETs on fresh connections; prints median and p99 in ms.
      PROBE_FROM in the environment sets the probe's client address.
"""
import os
import resource
import selectors
import socket
import sys
import time


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def hold(sel, seconds, on_close=None):
    """Reads and drops what arrives on the registered sockets for SECONDS;
    closes those the server ends (then calls on_close with their key).
    Returns how many the server ended."""
    closed, end = 0, time.time() + seconds
    while time.time() < end:
        for key, _ in sel.select(timeout=1):
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if not data:
                closed += 1
                sel.unregister(key.fileobj)
                key.fileobj.close()
                if on_close:
                    on_close(key)
    return closed


def request(path):
    return ("GET %s HTTP/1.1\r\nHost: bench\r\n\r\n" % path).encode()


def idle(target, n, seconds, path="/api/version"):
    raise_nofile()
    socks, answered = [], 0
    for _ in range(n):
        s = socket.socket()
        s.setblocking(True)
        s.connect(target)
        s.sendall(request(path))
        socks.append(s)
    for s in socks:
        s.settimeout(30)
        try:
            data = s.recv(65536)
            if data.startswith(b"HTTP/1.1 200"):
                answered += 1
        except OSError:
            pass
    print("idle: %d connections, %d answered 200, holding %ds" % (n, answered, seconds), flush=True)
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    closed = hold(sel, seconds)
    print("idle: closed by the server meanwhile: %d" % closed, flush=True)


def slowloris(target, n, seconds):
    raise_nofile()
    header = b"GET /api/version HTTP/1.1\r\nHost: bench\r\nX-Slow: " + b"a" * 1000
    clients = {}

    def connect():
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(target)
        except BlockingIOError:
            pass
        clients[s] = 0

    for _ in range(n):
        connect()
    closes, end = 0, time.time() + seconds
    while time.time() < end:
        for s in list(clients):
            pos = clients[s]
            try:
                s.send(header[pos:pos + 1])
                clients[s] = min(pos + 1, len(header) - 1)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                closes += 1
                del clients[s]
                s.close()
                connect()
        time.sleep(5)
    print("slowloris: %d clients for %ds, closed by the server: %d" % (n, seconds, closes), flush=True)


def source(i, sources):
    if sources <= 1:
        return "127.0.0.1"
    return "127.0.%d.%d" % (3 + i % sources // 250, 1 + i % sources % 250)


def flood(name, sel, connect, n, sources, seconds):
    """Makes connections 0..n-1 with connect(i) and holds them for SECONDS,
    connecting one the server closes again at once."""
    for i in range(n):
        connect(i)
    print("%s: %d connections from %d addresses, holding %ds" % (name, n, sources, seconds), flush=True)
    closes = hold(sel, seconds, lambda key: connect(key.data))
    print("%s: closed by the server and connected again: %d" % (name, closes), flush=True)


def silent(target, n, seconds, sources=1):
    raise_nofile()
    sel = selectors.DefaultSelector()

    def connect(i):
        s = socket.socket()
        s.bind((source(i, sources), 0))
        s.setblocking(False)
        try:
            s.connect(target)
        except BlockingIOError:
            pass
        sel.register(s, selectors.EVENT_READ, i)

    flood("silent", sel, connect, n, sources, seconds)


def halfheader(target, n, seconds, sources=1):
    raise_nofile()
    sel = selectors.DefaultSelector()
    half = b"GET /api/version HTTP/1.1\r\nHost: bench\r\nX-Half: "

    def connect(i):
        s = socket.create_connection(target, timeout=30, source_address=(source(i, sources), 0))
        s.sendall(half)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)

    flood("halfheader", sel, connect, n, sources, seconds)


def probe(target, path, count, interval_ms=100):
    times = []
    source_address = (os.environ["PROBE_FROM"], 0) if os.environ.get("PROBE_FROM") else None
    for _ in range(count):
        start = time.perf_counter()
        s = socket.create_connection(target, timeout=30, source_address=source_address)
        s.sendall(request(path))
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        times.append((time.perf_counter() - start) * 1000)
        time.sleep(interval_ms / 1000)
    times.sort()
    med = times[len(times) // 2]
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print("probe %s: n=%d median %.2f ms p99 %.2f ms max %.2f ms" % (path, count, med, p99, times[-1]), flush=True)


def main(argv):
    mode, target = argv[1], addr(argv[2])
    if mode == "idle":
        idle(target, int(argv[3]), int(argv[4]), *(argv[5:6]))
    elif mode == "slowloris":
        slowloris(target, int(argv[3]), int(argv[4]))
    elif mode == "silent":
        silent(target, int(argv[3]), int(argv[4]), *(int(x) for x in argv[5:6]))
    elif mode == "halfheader":
        halfheader(target, int(argv[3]), int(argv[4]), *(int(x) for x in argv[5:6]))
    elif mode == "probe":
        probe(target, argv[3], int(argv[4]), *(int(x) for x in argv[5:6]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
