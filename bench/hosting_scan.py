#!/usr/bin/env python3
"""The full-server scan of a hosting tree: today, sharing each content's verdict within the run,
the second night with the verdict cache, and the night after a signature update.

Run as root with the system Python (it imports the end-to-end harness, which needs pytest):

    /usr/bin/python3 bench/hosting_scan.py [--tree DEST] [--signatures K] [--cores 0,1]
        [--service] [--json FILE] [BUILD_DIR]

The tree is the one bench/hosting_tree.py builds (default /var/tmp/torvelund-bench/tree; built
there, with its packages cached in /var/tmp/torvelund-bench/debs, when missing). Inside a private
mount namespace with overlays over the system directories (as the end-to-end suite does), it
installs the layout with its starter signatures and YARA rules, K random literal signatures
(default 10,000) in each engine (a ClamAV body-signature file and the encrypted pattern database,
which also holds the starter patterns), and a sendmail that swallows the report's mail. It binds
DEST/home read-only on /home and creates each account, userNN with the uid and gid its home
directory is owned by, in the overlaid /etc/passwd: without a control panel the full-server scan
finds the accounts' web directories under /home.

Every file of the tree is read once before the first run, so that each mode finds the tree in
the page cache alike (the cache is never dropped). Each mode is then timed as the whole
`torvelund scan-all-accounts` command, pinned with taskset to --cores (default 0,1: the two cores
the product is sold with): its wall time and its user + system CPU time (of the command and every
process it waited for). Without --service, the product's clamd and scan service are not running
and the scan goes through clamscan; with it, both are started before each mode (not timed, pinned
to the same cores) and their CPU time during the run is added. The modes, in this order, set in
etc/deployment.conf:

1. today: SCAN_SHARING=no and SCAN_VERDICT_CACHE=no, every copy scanned;
2. sharing: one scan per distinct content within the run, SCAN_VERDICT_CACHE=no;
3. second night: sharing and the verdict cache on; a first run fills the cache (its time is
   printed as "first night with cache", outside the ratios' targets), then the measured run with
   nothing changed;
4. after a signature update: one new signature appended to the ClamAV file db/bench.ndb, then a
   run with sharing and the cache.

It prints a table of the modes: wall and CPU seconds, the wall time's ratio to today's beside its
target (at most 0.15 for sharing, the first night, and 0.05 for the unchanged night), and from
each scan's report the files scanned, "files_from_cache" and "files_shared" ("-" where the report
has no such key) and the infected count. Then it checks that every mode's infected-file list
holds the same (path, detection name) pairs, and that these are DEST/infected.txt's paths under
the names the starter signatures give them (the tree's table of what marks each kind), printing
each difference; it says which engine reported which name. It ends with status 1 when the modes'
lists differ or do not match the tree. With --json FILE the figures are also written to FILE.
"""

import argparse
import collections
import contextlib
import csv
import json
import os
import pathlib
import re
import resource
import subprocess
import sys
import tempfile
import time

import sandbox  # first: it moves the script into a private mount namespace
import resident  # noqa: E402
from conftest import INSTALL_ROOT  # noqa: E402
from hosting_tree import DROPPED, EICAR  # noqa: E402

ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8"}
REPORTS = pathlib.Path("/root/.torvelund/reports")
BENCH = pathlib.Path("/var/tmp/torvelund-bench")
TODAY = {"SCAN_SHARING": "no", "SCAN_VERDICT_CACHE": "no"}
SHARING = {"SCAN_VERDICT_CACHE": "no"}
CACHED = {}  # both on, as they are by default
TARGETS = {"sharing": 0.15, "first night with cache": 0.15, "second night": 0.05}


def options():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tree", type=pathlib.Path, default=BENCH / "tree")
    parser.add_argument("--signatures", type=int, default=10_000)
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--service", action="store_true",
                        help="scan through the product's clamd and scan service")
    parser.add_argument("--json", type=pathlib.Path, help="also write the figures to this file")
    parser.add_argument("--logs", type=pathlib.Path,
                        help="run with --debug and keep each mode's log here (its steps' times)")
    parser.add_argument("build", nargs="?", default=str(sandbox.REPO / "build"))
    return parser.parse_args()


def ensure_tree(dest):
    if (dest / "infected.txt").exists():
        return
    subprocess.run([sys.executable, sandbox.REPO / "bench" / "hosting_tree.py", "--cache",
                    BENCH / "debs", dest], check=True)


def expected_detections(dest):
    """The tree's injected files, {path: name}, the name chosen by what marks each file's bytes
    as the tree's table gives them."""
    marks = [(EICAR if marker is None else marker.encode(), name)
             for _, _, _, marker, _, name in DROPPED.values()]
    expected = {}
    for path in (dest / "infected.txt").read_text().splitlines():
        data = (dest / path.lstrip("/")).read_bytes()
        expected[path] = next((name for mark, name in marks if mark in data), "?")
    return expected


def add_accounts(home):
    """Each directory of `home` as an account of the uid and gid that own it."""
    accounts = sorted(p for p in home.iterdir() if p.is_dir() and not p.name.startswith("."))
    for account in accounts:
        owner = account.stat()
        if owner.st_uid == 0:
            continue
        subprocess.run(["groupadd", "-g", str(owner.st_gid), account.name], check=True)
        subprocess.run(["useradd", "-M", "-u", str(owner.st_uid), "-g", str(owner.st_gid),
                        "-d", f"/home/{account.name}", "-s", "/usr/sbin/nologin", account.name],
                       check=True)
    return len(accounts)


def set_modes(base, settings):
    (INSTALL_ROOT / "etc/deployment.conf").write_text(
        base + "".join(f"{key}={value}\n" for key, value in settings.items()))


def read_listing(text):
    """(path, name, engine) of each entry of an infected-file list: "path: name" from ClamAV,
    "path:name" with CSV quoting from the second engine."""
    entries = []
    lines = text.splitlines(keepends=True)
    while lines:
        line = lines.pop(0)
        if line.startswith('"'):  # a quoted path, which may go on over lines
            while line.count('"') % 2 and lines:
                line += lines.pop(0)
            path, name = next(csv.reader([line.rstrip("\n")], delimiter=":", strict=True))
            entries.append((path, name, "second engine"))
        elif ": " in line:
            path, name = line.rstrip("\n").rsplit(": ", 1)
            entries.append((path, name, "ClamAV"))
        elif line.strip():
            path, name = line.rstrip("\n").rsplit(":", 1)
            entries.append((path, name, "second engine"))
    return entries


@contextlib.contextmanager
def daemons(world, service):
    """The product's clamd and scan service when `service`, else nothing: yields the processes."""
    if not service:
        yield []
        return
    with resident.clamd(world) as clamd, resident.scan_service(world, debug=False) as server:
        yield [clamd, server]


def scan(world, service, pin, binary, log=None):
    """Runs scan-all-accounts once: wall and CPU seconds and the report; the list's entries.
    With `log`, the run logs at debug level into that file."""
    with daemons(world, service) as running:
        before_cpu = sum(sandbox.cpu_seconds(p.pid) for p in running)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        run = subprocess.run([*pin, binary, "scan-all-accounts", *(["--debug"] if log else [])],
                             env=ENV, capture_output=True, text=True)
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        cpu += sum(sandbox.cpu_seconds(p.pid) for p in running) - before_cpu
    if log:
        log.write_text(run.stderr)
    if run.returncode > 1:  # 1: something was found
        sys.exit(f"scan-all-accounts ended with status {run.returncode}:\n{run.stderr[-3000:]}")
    found = re.search(r"^SCANID: (\S+)$", run.stdout, re.M)
    report = (REPORTS / f"{found.group(1)}.report" if found else
              max(REPORTS.glob("*.report"), key=lambda p: p.stat().st_mtime_ns))
    entries = read_listing(report.with_suffix(".txt").read_text())
    return {"wall": wall, "cpu": cpu, "report": json.loads(report.read_text())}, entries


def field(report, key):
    return str(report[key]) if key in report else "-"


def log_of(args, mode):
    if not args.logs:
        return None
    args.logs.mkdir(parents=True, exist_ok=True)
    return args.logs / (mode.replace(" ", "-") + ".log")


def run_modes(args, dest, binary_dir, pin):
    """Each mode's figures and list entries, and the tree's accounts, files and warm-up time."""
    binary = binary_dir / "torvelund"
    # The tree is bound from outside the overlays, so that it is read from its own file system.
    staging = pathlib.Path(tempfile.mkdtemp(prefix="torvelund-hosting-home-"))
    subprocess.run(["mount", "--bind", dest / "home", staging], check=True)
    results, listings = {}, {}
    try:
        with sandbox.overlaid_system("torvelund-hosting-") as (world, scratch):
            world.install()
            patterns = (sandbox.REPO / "share/db2/starter.csv").read_text()
            sandbox.install_signatures(world, scratch, args.signatures, binary_dir,
                                       "".join(line + "\n" for line in patterns.splitlines()
                                               if line and not line.startswith("#")))
            subprocess.run(["mount", "--bind", staging, "/home"], check=True)
            subprocess.run(["mount", "-o", "remount,bind,ro", "/home"], check=True)
            accounts = add_accounts(pathlib.Path("/home"))
            base = (INSTALL_ROOT / "etc/deployment.conf").read_text()

            warming = time.perf_counter()
            walk = subprocess.run(
                [*pin, "sh", "-c", "find /home -type f -exec cat {} + >/dev/null; "
                 "find /home -type f | wc -l"], check=True, capture_output=True, text=True)
            warming = time.perf_counter() - warming

            for mode, settings in (("today", TODAY), ("sharing", SHARING),
                                   ("first night with cache", CACHED), ("second night", CACHED)):
                set_modes(base, settings)
                results[mode], listings[mode] = scan(world, args.service, pin, binary,
                                                     log_of(args, mode))
            added = "torvelund-bench-update".encode().hex()
            with open(INSTALL_ROOT / "db/bench.ndb", "a") as f:
                f.write(f"Bench.Sig{args.signatures}:0:*:{added}\n")
            results["after a signature update"], listings["after a signature update"] = scan(
                world, args.service, pin, binary, log_of(args, "after a signature update"))
    finally:
        subprocess.run(["umount", "-l", staging], check=False)
        os.rmdir(staging)
    return results, listings, (accounts, int(walk.stdout), warming)


def print_table(args, dest, results, tree):
    accounts, files, warming = tree
    today = results["today"]["wall"]
    print(f"{dest}: {accounts} accounts, {files} files (read once before the runs in "
          f"{warming:.0f} s: every mode finds them in the page cache), {args.signatures} random "
          f"signatures in each engine beside the starter set; scan-all-accounts pinned with "
          f"taskset -c {args.cores}, " + ("through the product's clamd and scan service, started "
                                          "before each run and pinned alike (their CPU counted)"
                                          if args.service else
                                          "through clamscan (no clamd, no scan service running)"))
    print(f"{'mode':26}{'wall s':>9}{'CPU s':>9}{'ratio':>8}{'target':>9}{'scanned':>9}"
          f"{'cached':>9}{'shared':>9}{'infected':>10}")
    for mode, r in results.items():
        target = f"<= {TARGETS[mode]:.2f}" if mode in TARGETS else ""
        report = r["report"]
        print(f"{mode:26}{r['wall']:>9.1f}{r['cpu']:>9.1f}{r['wall'] / today:>8.3f}{target:>9}"
              f"{field(report, 'files_scanned'):>9}{field(report, 'files_from_cache'):>9}"
              f"{field(report, 'files_shared'):>9}{field(report, 'files_infected'):>10}")
    print("(ratio: of the wall time to today's; first night with cache: the run that fills the "
          "cache, with sharing; cached and shared: the report's files_from_cache and "
          "files_shared, \"-\" where it has no such key)")


def check_listings(listings, expected):
    """Prints how the modes' lists compare with today's and today's with the tree's injected
    files; returns (whether every mode's list is today's, whether today's is the tree's)."""
    sets = {mode: {(path, name) for path, name, _ in entries} for mode, entries in listings.items()}
    reference = sets["today"]
    same = True
    for mode, found in sets.items():
        if found != reference:
            same = False
            print(f"{mode}: the infected-file list differs from today's: "
                  f"{len(found - reference)} more, {len(reference - found)} fewer")
            for path, name in sorted(found ^ reference)[:20]:
                print(f"  {'+' if (path, name) in found else '-'} {path}: {name}")
    if same:
        print(f"every mode listed the same {len(reference)} (path, detection name) pairs")
    wanted = set(expected.items())
    if reference == wanted:
        print(f"they are the tree's {len(wanted)} injected files under the expected names")
    else:
        print(f"today's list against the tree's injected files: {len(reference - wanted)} "
              f"unexpected, {len(wanted - reference)} missing")
        for path, name in sorted(reference ^ wanted)[:40]:
            what = "unexpected" if (path, name) in reference else "missing"
            print(f"  {what:>10} {path}: {name}")
    engines = collections.Counter((name, engine) for _, name, engine in listings["today"])
    for (name, engine), count in sorted(engines.items()):
        print(f"  {name}: {count} files, reported by {engine}")
    return same, reference == wanted


def main():
    args = options()
    dest = args.tree.resolve()
    ensure_tree(dest)
    expected = expected_detections(dest)
    binary_dir = pathlib.Path(args.build).resolve()
    resident.BIN, resident.CORES = str(binary_dir / "torvelund"), args.cores
    pin = ["taskset", "-c", args.cores]
    results, listings, tree = run_modes(args, dest, binary_dir, pin)
    print_table(args, dest, results, tree)
    same, matching = check_listings(listings, expected)
    if args.json:
        today = results["today"]["wall"]
        args.json.write_text(json.dumps({
            "tree": str(dest), "accounts": tree[0], "files": tree[1],
            "signatures": args.signatures, "cores": args.cores, "service": args.service,
            "modes": {mode: {"wall_seconds": r["wall"], "cpu_seconds": r["cpu"],
                             "ratio_to_today": r["wall"] / today, "target": TARGETS.get(mode),
                             **{key: r["report"].get(key) for key in (
                                 "files_scanned", "files_from_cache", "files_shared",
                                 "files_infected")}}
                      for mode, r in results.items()},
            "same_detections_in_every_mode": same,
            "detections_match_tree": matching,
        }, indent=2) + "\n")
    sys.exit(0 if same and matching else 1)


if __name__ == "__main__":
    main()
