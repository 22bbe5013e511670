#!/usr/bin/env python3
"""The file monitor under bursts of infected files, and its cost while idle.

Run as root with the system Python (it imports the end-to-end harness, which needs pytest):

    /usr/bin/python3 bench/monitor_bench.py [--bursts 10000,100000] [--idle SECONDS] [BUILD_DIR]

Inside a private mount namespace with overlays over the system directories (as the end-to-end
suite does; the upper layers live on a tmpfs), it installs the layout, starts `torvelund monitor
start` over one watched directory with the action "log", and for each burst size N writes N
distinct small infected files as fast as it can (one open, write and close each), then waits for
the rows. It prints, per burst: rows written / files written (1.0 when every file gave exactly
one row), the files that gave no row, the duplicate rows, the time from the last write to the
last row, and the watcher's output size. Then the daemon's CPU time (user + system, its own
threads and children that ended) over an idle period. With --service, the product's clamd and
`torvelund scan-service` run beside it, on the cores the benchmark was given, and its cycles go
through them.
"""

import argparse
import contextlib
import os
import pathlib
import sqlite3
import subprocess
import time

REPO = pathlib.Path(__file__).resolve().parents[1]

import sandbox  # noqa: E402  (first: it moves the script into a private mount namespace)
from conftest import INSTALL_ROOT  # noqa: E402
from test_monitor import watchers  # noqa: E402
import resident  # noqa: E402

ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8"}
DATABASE = "/var/log/torvelund/monitor.db"
INFECTED = b"<?php // torvelund-sample-marker\n"


def options():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bursts", default="10000,100000")
    parser.add_argument("--idle", type=float, default=60.0)
    parser.add_argument("--timeout", type=float, default=3600.0)
    parser.add_argument("--service", action="store_true")
    parser.add_argument("build", nargs="?", default=str(REPO / "build"))
    return parser.parse_args()


def row_paths():
    if not os.path.exists(DATABASE):
        return []
    with sqlite3.connect(DATABASE, timeout=30) as db:
        try:
            return [r[0] for r in db.execute("SELECT file_path FROM monitoring_log")]
        except sqlite3.OperationalError:
            return []


def cpu_seconds(pid):
    """User + system time of the process, its threads and its waited-for children."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = sum(int(v) for v in fields[11:15])  # utime stime cutime cstime
    return ticks / os.sysconf("SC_CLK_TCK")


def burst(site, number, count, timeout):
    directory = site / f"burst-{number}"
    directory.mkdir()
    before = len(row_paths())
    names = [str(directory / f"f{i:07d}.php") for i in range(count)]
    start = time.monotonic()
    for name in names:
        with open(name, "wb") as f:
            f.write(INFECTED)
    last_write = time.monotonic()
    deadline = last_write + timeout
    seen = before
    last_change = last_write
    while time.monotonic() < deadline:
        now_rows = len(row_paths())
        if now_rows != seen:
            seen, last_change = now_rows, time.monotonic()
        if now_rows - before >= count and time.monotonic() - last_change > 12:
            break  # two quiet cycles after the last expected row: nothing more is coming
        if now_rows - before < count and time.monotonic() - last_change > 600:
            break  # stalled
        time.sleep(0.5)
    paths = row_paths()[before:]
    ours = [p for p in paths if p.startswith(str(directory) + "/")]
    distinct = set(ours)
    print(f"burst of {count:>7} files: written in {last_write - start:6.1f} s; "
          f"rows/files = {len(ours) / count:.4f}; missing = {len(set(names) - distinct)}; "
          f"duplicates = {len(ours) - len(distinct)}; last write to last row = "
          f"{last_change - last_write:6.1f} s; watcher output now "
          f"{os.path.getsize('/var/log/torvelund/inotify.log')} bytes", flush=True)


def main():
    args = options()
    binary = pathlib.Path(args.build) / "torvelund"
    with sandbox.overlaid_system("torvelund-bench-") as (world, scratch), \
            contextlib.ExitStack() as daemons:
        daemon = None
        try:
            world.install()
            if args.service:
                resident.BIN = str(binary.resolve())
                # On the cores this benchmark was given (taskset), like the monitor.
                resident.CORES = ",".join(map(str, sorted(os.sched_getaffinity(0))))
                daemons.enter_context(resident.clamd(world))
                daemons.enter_context(resident.scan_service(world, debug=False))
                print("cycles through the scan service", flush=True)
            site = pathlib.Path("/home/site")
            site.mkdir()
            world.write(INSTALL_ROOT / "etc/monitor.txt", f"{site}\n")
            log = open(pathlib.Path(scratch) / "monitor.log", "wb")
            daemon = subprocess.Popen([str(binary), "monitor", "start"], env=ENV,
                                      stdout=subprocess.DEVNULL, stderr=log)
            established = pathlib.Path(scratch) / "monitor.log"
            while b"Watches established." not in established.read_bytes():
                time.sleep(0.1)
            time.sleep(6)  # the first cycle
            print(f"idle: {args.idle:.0f} s measured ...", flush=True)
            before = cpu_seconds(daemon.pid)
            time.sleep(args.idle)
            used = cpu_seconds(daemon.pid) - before
            print(f"idle daemon: {used:.3f} s CPU in {args.idle:.0f} s "
                  f"({100 * used / args.idle:.3f} % of one core)", flush=True)
            for number, count in enumerate(int(n) for n in args.bursts.split(",")):
                burst(site, number, count, args.timeout)
        finally:
            if daemon is not None:
                daemon.kill()
                daemon.wait()
            for pid in watchers():  # the watcher outlives the daemon
                os.kill(pid, 9)


if __name__ == "__main__":
    main()
