#!/usr/bin/env python3
"""The file monitor's watchers side by side: a burst from one account, the other account's delay,
memory, idle CPU, CPU under a busy writer outside the watched directories, and many directories.

Run as root with the system Python (it imports the end-to-end harness, which needs pytest):

    /usr/bin/python3 bench/monitor_bench.py [--burst 100000] [--idle 30] [--busy 30]
        [--directories 1000000] [--before OLD_BUILD_DIR] [--service] [BUILD_DIR]

Each watcher runs in a fresh private mount namespace with overlays over the system directories,
with /home on an ext4 loop image (so that fanotify reports directory handles and names): this
build's fanotify watcher, this build's inotifywait fallback, and, given --before, the monitor of
an earlier build (the inotifywait watcher writing its event log); with --service, this build's
fanotify watcher again, with the product's clamd and scan service running (started before the
daemon, not timed), once as installed (SCAN_SERVICE=yes, where a cycle of more than
SCAN_SERVICE_BATCH_FILES files scans itself) and once with every file passed to them
(SCAN_SERVICE=all). Two accounts are watched,
`flood` and `victim`; `other` on the same file system is not. Per watcher it prints:

- idle: the daemon's CPU time (its threads and waited-for children) over --idle seconds;
- busy outside: the same while a writer rewrites files of `other` for --busy seconds;
- burst: `flood` writes --burst distinct infected files as fast as it can (one open, write and
  close each), then `victim` writes one: rows per file (1.0000 when each gave one row), files
  without a row, the victim's delay from its write to its row, in seconds and 5-second cycles,
  and the time from that last write to the last row;
- peak memory: the daemon's and its inotifywait's peak resident sizes (VmHWM);
- directories: with --directories N, N directories made under `victim` before the daemon starts,
  then one infected file in the last; whether its row came, the time to the watches, and whether
  the watch limit was hit. For inotifywait, fs.inotify.max_user_watches is raised to N + 10000
  for the run and restored after.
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
from sandbox import cpu_seconds  # noqa: E402
from conftest import INSTALL_ROOT  # noqa: E402
from test_monitor import watchers  # noqa: E402
import resident  # noqa: E402

ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8"}
DATABASE = "/var/log/torvelund/monitor.db"
INFECTED = b"<?php // torvelund-sample-marker\n"
WATCHES = pathlib.Path("/proc/sys/fs/inotify/max_user_watches")
CYCLE = 5.0


def options():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--burst", type=int, default=100000)
    parser.add_argument("--idle", type=float, default=30.0)
    parser.add_argument("--busy", type=float, default=30.0)
    parser.add_argument("--directories", type=int, default=0)
    parser.add_argument("--before", help="build directory of an earlier monitor")
    parser.add_argument("--service", action="store_true",
                        help="also measure fanotify with clamd and the scan service running")
    parser.add_argument("--timeout", type=float, default=1800.0)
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


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class Run:
    """One watcher's daemon over the two accounts."""

    def __init__(self, world, scratch, binary, setting, service=None):
        self.binary, self.setting = binary, setting
        self.log_path = pathlib.Path(scratch) / f"monitor-{time.monotonic_ns()}.log"
        settings = (f"MONITOR_WATCHER={setting}\n" if setting else "") + \
            (f"SCAN_SERVICE={service}\n" if service else "")
        if settings:
            world.write(INSTALL_ROOT / "etc/deployment.conf", settings)
        self.log = open(self.log_path, "wb")
        self.started = time.monotonic()
        self.daemon = subprocess.Popen([str(binary), "monitor", "start"], env=ENV,
                                       stdout=subprocess.DEVNULL, stderr=self.log)

    def text(self):
        return self.log_path.read_bytes()

    def wait_ready(self, timeout):
        ready = wait_until(lambda: b"Watches established." in self.text()
                           or b"directories through fanotify" in self.text(), timeout)
        self.ready_after = time.monotonic() - self.started
        return ready

    def end(self):
        self.daemon.kill()
        self.daemon.wait()
        self.log.close()
        for pid in watchers():
            os.kill(pid, 9)


def measure(label, world, scratch, binary, setting, args, service=None):
    homes = {name: pathlib.Path(f"/home/{name}/public_html") for name in ("flood", "victim")}
    for web in homes.values():
        web.mkdir(parents=True)
    other = pathlib.Path("/home/other")
    other.mkdir()
    world.write(INSTALL_ROOT / "etc/monitor.txt", "".join(f"{w}\n" for w in homes.values()))
    run = Run(world, scratch, binary, setting, service)
    try:
        run.wait_ready(600)
        time.sleep(CYCLE + 1)
        before = cpu_seconds(run.daemon.pid)
        time.sleep(args.idle)
        idle = cpu_seconds(run.daemon.pid) - before

        writer = subprocess.Popen(["/usr/bin/python3", "-c", BUSY, str(other), str(args.busy)])
        before = cpu_seconds(run.daemon.pid)
        writer.wait()
        busy = cpu_seconds(run.daemon.pid) - before

        names = [str(homes["flood"] / f"f{i:07d}.php") for i in range(args.burst)]
        start = time.monotonic()
        for name in names:
            with open(name, "wb") as f:
                f.write(INFECTED)
        written = time.monotonic() - start
        victim = str(homes["victim"] / "shell.php")
        with open(victim, "wb") as f:
            f.write(INFECTED)
        victim_written = time.monotonic()
        wait_until(lambda: victim in row_paths(), args.timeout)
        delay = time.monotonic() - victim_written
        wait_until(lambda: len(row_paths()) >= args.burst + 1, args.timeout)
        drained = time.monotonic() - victim_written
        time.sleep(2 * CYCLE)
        paths = row_paths()
        flood = [p for p in paths if p.startswith(str(homes["flood"]) + "/")]
        missing = len(set(names) - set(flood))
        memory = {"daemon": peak_kib(run.daemon.pid)}
        for pid in watchers():
            memory["inotifywait"] = peak_kib(pid)
    finally:
        run.end()
    print(f"{label}:", flush=True)
    print(f"  idle:          {idle:7.3f} s CPU in {args.idle:.0f} s "
          f"({100 * idle / args.idle:.3f} % of one core)")
    print(f"  busy outside:  {busy:7.3f} s CPU in {args.busy:.0f} s "
          f"({100 * busy / args.busy:.3f} % of one core)")
    print(f"  burst of {args.burst} files written in {written:.1f} s: rows/files = "
          f"{len(flood) / args.burst:.4f}; missing = {missing}; the other account's file: "
          f"{delay:.1f} s = {delay / CYCLE:.1f} cycles; every row {drained:.1f} s after the last "
          f"write")
    print("  peak memory:   " + ", ".join(f"{k} {v / 1024:.1f} MiB" for k, v in memory.items()),
          flush=True)


BUSY = """
import os, sys, time
end = time.monotonic() + float(sys.argv[2])
i = 0
while time.monotonic() < end:
    with open(os.path.join(sys.argv[1], f"w{i % 1000}.txt"), "w") as f:
        f.write("x" * 100)
    i += 1
print(f"  (the busy writer wrote {i} times)", flush=True)
"""


def directories(label, world, scratch, binary, setting, args, service=None):
    web = pathlib.Path("/home/victim/public_html")
    web.mkdir(parents=True)
    world.write(INSTALL_ROOT / "etc/monitor.txt", f"{web}\n")
    made = 0
    last = web
    while made < args.directories:
        top = web / f"d{made // 1000:04d}"
        top.mkdir()
        made += 1
        for j in range(min(999, args.directories - made)):
            last = top / f"e{j:03d}"
            last.mkdir()
            made += 1
    saved = WATCHES.read_text()
    if setting == "inotify" or setting is None:
        WATCHES.write_text(f"{args.directories + 10000}\n")
    try:
        run = Run(world, scratch, binary, setting)
        try:
            ready = run.wait_ready(args.timeout)
            time.sleep(CYCLE + 1)
            target = str(last / "shell.php")
            with open(target, "wb") as f:
                f.write(INFECTED)
            came = wait_until(lambda: target in row_paths(), 120)
            memory = {"daemon": peak_kib(run.daemon.pid)}
            for pid in watchers():
                memory["inotifywait"] = peak_kib(pid)
            limit = b"max_user_watches" in run.text()
        finally:
            run.end()
    finally:
        WATCHES.write_text(saved)
    print(f"{label}, {args.directories} directories: ready {ready} after {run.ready_after:.1f} s; "
          f"the file in the last one scanned: {came}; watch limit reached: {limit}; peak memory "
          + ", ".join(f"{k} {v / 1024:.1f} MiB" for k, v in memory.items()), flush=True)


def main():
    args = options()
    this = pathlib.Path(args.build) / "torvelund"
    runs = [("fanotify (this build)", this, "auto", None),
            ("inotifywait through a pipe (this build's fallback)", this, "inotify", None)]
    if args.service:
        runs += [("fanotify, clamd and the scan service running (SCAN_SERVICE=yes)", this, "auto",
                  "yes"),
                 ("fanotify, every file through the scan service (SCAN_SERVICE=all)", this, "auto",
                  "all")]
    if args.before:
        runs.append(("inotifywait and its event log (the earlier build)",
                     pathlib.Path(args.before) / "torvelund", None, None))
    resident.BIN = str(this)
    resident.CORES = ",".join(map(str, sorted(os.sched_getaffinity(0))))
    for step in ([measure] + ([directories] if args.directories else [])):
        for label, binary, setting, service in runs:
            with sandbox.overlaid_system("torvelund-bench-") as (world, scratch):
                image = pathlib.Path(scratch) / "home.img"
                subprocess.run(["truncate", "-s", "16G", image], check=True)
                subprocess.run(["mkfs.ext4", "-q", "-F", "-N", str(args.directories + 400000),
                                image], check=True)
                subprocess.run(["mount", "-o", "loop", image, "/home"], check=True)
                try:
                    world.install()
                    with contextlib.ExitStack() as daemons:
                        if service:
                            daemons.enter_context(resident.clamd(world))
                            daemons.enter_context(resident.scan_service(world, debug=False))
                        step(label, world, scratch, binary, setting, args, service)
                finally:
                    subprocess.run(["umount", "-l", "/home"], check=False)


if __name__ == "__main__":
    main()
