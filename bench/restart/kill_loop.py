#!/usr/bin/env python3
"""Kill loop: crashes the real service again and again and counts what is lost.

Each cycle queues 10 builds on 3 branches, kills the service together with its
children (kill -9 of its process group, as a service manager stops a unit) at a
random moment, restarts it on the same work directory and waits until every
task has ended. It counts, over all cycles:

  lost or stuck   acknowledged tasks missing, or not final 60 s after the restart
  left behind     processes of the killed service's session alive after the restart
  foreign files   artifact directories holding another build's files
  integrity       PRAGMA integrity_check failures after a kill

Usage: bench/restart/kill_loop.py BUILD_DIR [CYCLES] [SEED]
"""
import json
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

FINAL = {"success", "failed", "cancelled"}

SCRIPT = """#!/bin/sh
echo $$ > "{pids}/$1"
mkdir -p build_output
echo "$1" > "build_output/$1.txt"
sleep "$2"
echo "$1" > "build_output/$1-late.txt"
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def git(repo, *args):
    subprocess.run(["git", "-C", repo, "-c", "user.name=Bench", "-c", "user.email=bench@test.invalid", *args],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def session_of(pid):
    """The session of a live (not zombie) process, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rfind(")") + 2:].split()
    return None if fields[0] == "Z" else int(fields[3])


def left_behind(session):
    """Live processes of the killed service's session: its build scripts (each
    in a group of its own, but in the same session) and its git commands."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or session_of(name) != session:
            continue
        found.append(int(name))
    return found


class Service:
    def __init__(self, binary, conf, stderr):
        self.port = free_port()
        with open(conf, "a") as f:
            f.write(f"\nhttp_port: {self.port}\n")
        self.proc = subprocess.Popen([binary, "-conf", conf], stdin=subprocess.DEVNULL, stderr=stderr,
                                     start_new_session=True)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("the service did not start")

    def call(self, method, path, form=None):
        data = urllib.parse.urlencode(form).encode() if form else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method)
        with urllib.request.urlopen(req, timeout=30) as resp:
            return json.loads(resp.read())

    def kill_group(self):
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


def main():
    build = os.path.abspath(sys.argv[1])
    cycles = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 12)
    binary = os.path.join(build, "src/vornake/vornake")
    root = tempfile.mkdtemp(prefix="vornake-killloop-")
    os.environ.update(HOME=root, GIT_CONFIG_NOSYSTEM="1")
    repos, work, pids = (os.path.join(root, d) for d in ("repos", "work", "pids"))
    repo = os.path.join(repos, "fw")
    os.makedirs(repo)
    os.makedirs(pids)
    git(repo, "init", "-q", "-b", "main")
    with open(os.path.join(repo, "mkimg.sh"), "w") as f:
        f.write(SCRIPT.format(pids=pids))
    os.chmod(os.path.join(repo, "mkimg.sh"), 0o755)
    git(repo, "add", ".")
    git(repo, "commit", "-q", "-m", "firmware")
    branches = ["main", "b1", "b2"]
    for b in branches[1:]:
        git(repo, "branch", b)
    conf_text = (f"repo: {repos}\nworkdir: {work}\nmax_concurrent_builds: 3\n"
                 f"logging:\n  path: {os.path.join(work, 'log')}\n")
    conf = os.path.join(root, "vornake.yaml")
    stderr = open(os.path.join(root, "service.stderr"), "a")

    def start():
        with open(conf, "w") as f:
            f.write(conf_text)
        return Service(binary, conf, stderr)

    markers = {}  # task id -> marker
    lost = stuck = left = foreign = broken = 0
    kill_moments = []
    svc = start()
    began = time.time()
    for cycle in range(cycles):
        for i in range(10):
            marker = f"c{cycle}t{i}"
            branch = branches[i % 3]
            sleep = f"{rng.uniform(0, 0.5):.2f}"
            reply = svc.call("POST", "/api/builds",
                             {"repo": "fw", "branch": branch, "commit": branch, "args": f"{marker} {sleep}"})
            markers[reply["data"]["id"]] = marker
        moment = rng.uniform(0, 3)
        kill_moments.append(moment)
        time.sleep(moment)
        old_session = svc.proc.pid
        svc.kill_group()
        db = os.path.join(work, "vornake.db")
        with sqlite3.connect(db) as c:
            if c.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
                broken += 1
        svc = start()
        stray = left_behind(old_session)
        for pid in stray:
            try:
                cmd = open(f"/proc/{pid}/cmdline").read().replace("\0", " ")
                cwd = os.readlink(f"/proc/{pid}/cwd")
                stat = open(f"/proc/{pid}/stat").read()
            except OSError:
                cmd = cwd = stat = "?"
            print(f"left behind: {pid} {cmd!r} in {cwd}: {stat}", flush=True)
        left += len(stray)
        deadline = time.time() + 60
        while True:
            with sqlite3.connect(db) as c:
                rows = {r[0]: r[1:] for r in c.execute("SELECT id, status, artifact_dir FROM builds")}
            pending = [i for i in markers if i not in rows or rows[i][0] not in FINAL]
            if not pending or time.time() > deadline:
                break
            time.sleep(0.1)
        lost += sum(1 for i in markers if i not in rows)
        stuck += sum(1 for i in markers if i in rows and rows[i][0] not in FINAL)
        for i, (status, art) in rows.items():
            if art and i in markers:
                for _, _, files in os.walk(os.path.join(work, art)):
                    foreign += sum(1 for n in files if not n.startswith(markers[i] + ".") and
                                   not n.startswith(markers[i] + "-"))
        for m in os.listdir(pids):
            os.unlink(os.path.join(pids, m))
        print(f"cycle {cycle + 1}: kill at {moment:.2f}s; lost {lost} stuck {stuck} left {left} "
              f"foreign {foreign} integrity failures {broken}", flush=True)
    elapsed = time.time() - began
    svc.kill_group()
    with sqlite3.connect(os.path.join(work, "vornake.db")) as c:
        counts = dict(c.execute("SELECT status, COUNT(*) FROM builds GROUP BY status").fetchall())
    print(f"\n{cycles} cycles in {elapsed:.0f}s, {len(markers)} tasks: {counts}")
    print(f"tasks lost or stuck: {lost + stuck}")
    print(f"processes left behind: {left}")
    print(f"builds with foreign artifacts: {foreign}")
    print(f"integrity failures: {broken}")
    subprocess.run(["rm", "-rf", root])


if __name__ == "__main__":
    main()
