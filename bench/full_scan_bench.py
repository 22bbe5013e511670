#!/usr/bin/env python3
"""The full-server scan against clamscan alone over the same files.

Run as root with the system Python (it imports the end-to-end harness, which needs pytest):

    /usr/bin/python3 bench/full_scan_bench.py [--files N] [--accounts A] [--signatures K]
        [--cores C] [--runs R] [BUILD_DIR]

Inside a private mount namespace with overlays over the system directories (as the end-to-end
suite does; the overlays' upper layers live on a tmpfs), it installs the layout, K random literal
signatures (default 1000) in both engines (a ClamAV body-signature file and the encrypted pattern
database, made with torvelund-encrypt-db), a mail capture, and N small files (default 200,000;
100 to 2,000 bytes, one in 200 carrying a signature) spread over A account web directories
(default 20) under /home. It then prints, side by side, the wall time, the CPU time (user and
system, of the command's whole tree and, while the daemons run, theirs during the run) and peak
resident memory of

- `torvelund scan-all-accounts --no-cache`, the whole command: discovery, the file walk, ClamAV
  (one process per core), the second engine, the report and its mail; memory both of the
  torvelund process itself and of the largest process of its tree (a clamscan worker, mostly);
  the verdict cache stays aside, or each run after the first would measure it;
- the same command with the product's clamd and `torvelund scan-service` running (started before
  and not timed; their own peak memory is printed beside), under three settings taken in turn
  --runs times (default 3), each figure the median of its runs: SCAN_SERVICE=no, which scans as
  without the daemons; SCAN_SERVICE=yes, where a batch of more than SCAN_SERVICE_BATCH_FILES
  files scans in its own processes; and SCAN_SERVICE=all, where each file goes to the daemons as
  a descriptor; each run's detections compared to the first run's;
- clamd alone over the same files, each handed over as its descriptor on two sessions per core
  (torvelund_bench_clamd_fildes): the floor of ClamAV's part through the daemon;
- clamscan over the same files with the arguments the scan uses: one process per core over its
  share of the list, as the scan's shards run, and one process over the whole list.

With --cores C, everything runs pinned to those cores.
"""

import argparse
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import threading
import time

import sandbox  # first: it moves the script into a private mount namespace
import resident  # noqa: E402
from conftest import INSTALL_ROOT  # noqa: E402
from sandbox import ALPHABET  # noqa: E402
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8"}


def options():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=200_000)
    parser.add_argument("--accounts", type=int, default=20)
    parser.add_argument("--signatures", type=int, default=1000)
    parser.add_argument("--cores", default="")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("build", nargs="?", default=str(sandbox.REPO / "build"))
    return parser.parse_args()


def make_accounts(count, accounts, codes):
    """`count` small files over `accounts` web directories; returns their paths."""
    rng = random.Random(count)
    filler = "".join(rng.choice(ALPHABET + "     \n") for _ in range(4096))
    paths = []
    for i in range(count):
        directory = f"/home/acct{i % accounts:02d}/public_html/d{(i // accounts) % 100}"
        if i < accounts * 100:
            os.makedirs(directory, exist_ok=True)
        size = rng.randint(100, 2000)
        start = rng.randrange(0, 4096 - size)
        content = filler[start:start + size]
        if i % 200 == 7:
            content = content[:size // 2] + rng.choice(codes) + content[size // 2:]
        path = f"{directory}/f{i}.php"
        with open(path, "w") as f:
            f.write(content)
        paths.append(path)
    return paths


def median(runs):
    """Each figure's median over `runs` (tuples of figures)."""
    return tuple(statistics.median(values) for values in zip(*runs))


def cores_of(text):
    """The cores of a taskset list such as "0,1" or "2-5"."""
    cores = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return cores


def vm_hwm(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def peak_of_child(parent, stop, result):
    """Samples VmHWM of the child of `parent` until `stop` is set: that process's own peak."""
    while not stop.is_set():
        try:
            children = pathlib.Path(f"/proc/{parent}/task/{parent}/children").read_text().split()
        except OSError:
            children = []
        if children:
            result[0] = max(result[0], vm_hwm(children[0]))
        time.sleep(0.02)


def listing_of_latest_report():
    """The newest report's record and its infected-file list."""
    report = max(pathlib.Path("/root/.torvelund/reports").glob("*.report"),
                 key=lambda p: p.stat().st_mtime_ns)
    return json.loads(report.read_text()), sorted(report.with_suffix(".txt").read_text().splitlines())


def measure(argv, scratch, daemons=()):
    """Wall seconds, the process's own peak and its tree's largest peak (KiB), and the CPU seconds
    of its tree and of the processes `daemons` while it ran. GNU time runs it, so that the tree's
    peak is not that of a copy of this Python process."""
    tree = scratch / "time.out"
    daemon_cpu = sum(sandbox.cpu_seconds(pid) for pid in daemons)
    start = time.perf_counter()
    p = subprocess.Popen(["/usr/bin/time", "-f", "%U %S %M", "-o", tree, *argv], env=ENV,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    own = [0]
    stop = threading.Event()
    sampler = threading.Thread(target=peak_of_child, args=(p.pid, stop, own))
    sampler.start()
    status = p.wait()
    seconds = time.perf_counter() - start
    stop.set()
    sampler.join()
    if status > 1:  # clamscan: 1 means something was found
        sys.exit(f"{argv[0]} ended with status {status}")
    user, system, largest = tree.read_text().split()[-3:]
    daemon_cpu = sum(sandbox.cpu_seconds(pid) for pid in daemons) - daemon_cpu
    cpu = float(user) + float(system) + daemon_cpu
    return seconds, own[0], int(largest), cpu


def main():
    args = options()
    binary_dir = pathlib.Path(args.build).resolve()
    with sandbox.overlaid_system("torvelund-fullscan-") as (world, scratch):
        world.install()
        codes = sandbox.install_signatures(world, scratch, args.signatures, binary_dir)
        generating = time.perf_counter()
        paths = make_accounts(args.files, args.accounts, codes)
        generating = time.perf_counter() - generating
        file_list = world.write(scratch / "files.list", "".join(p + "\n" for p in paths))

        pin = ["taskset", "-c", args.cores] if args.cores else []
        cores = len(os.sched_getaffinity(0)) if not args.cores else len(cores_of(args.cores))
        # The verdict cache stays aside: the second run would otherwise take every verdict from
        # the first, and measure the cache instead of the pipeline.
        command = [*pin, binary_dir / "torvelund", "scan-all-accounts", "--no-cache"]
        # The engines' compiled caches (the pattern matcher, the YARA rules) are built by a first
        # scan of one file, untimed, or the first run measured would pay for them.
        subprocess.run([binary_dir / "torvelund", "scan", paths[0]], env=ENV, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        full = measure(command, scratch)
        found, listing = listing_of_latest_report()
        resident.BIN = str(binary_dir / "torvelund")
        resident.CORES = args.cores or f"0-{os.cpu_count() - 1}"
        deployment = INSTALL_ROOT / "etc" / "deployment.conf"
        settings = deployment.read_text()
        runs = {"no": [], "yes": [], "all": []}
        peak = 0
        # The three settings in turn, --runs times, so that a drift of the machine's speed reaches
        # each alike; SCAN_SERVICE=no scans as if the daemons were not there. The daemons start
        # afresh for each run: clamd keeps the files it found clean, and a later run would meet
        # what an earlier one left. Last, clamd alone over the list.
        for value in [*runs] * args.runs + ["fildes"]:
            with resident.clamd(world) as clamd, \
                    resident.scan_service(world, debug=False) as service:
                daemons = (clamd.pid, service.pid)
                if value == "fildes":
                    fildes = measure([*pin, binary_dir / "bench" / "torvelund_bench_clamd_fildes",
                                      resident.CLAMD_SOCKET, file_list, str(2 * cores)], scratch,
                                     daemons)
                    continue
                deployment.write_text(settings + f"SCAN_SERVICE={value}\n")
                runs[value].append(measure(command, scratch, daemons))
                deployment.write_text(settings)
                peak = max(peak, vm_hwm(clamd.pid) + vm_hwm(service.pid))
            if listing_of_latest_report()[1] != listing:
                sys.exit(f"the scan with SCAN_SERVICE={value} found other files than the scan "
                         "without the service")
        clamscan_argv = ["clamscan", "--normalize=no", "--infected", "--no-summary",
                         "--max-filesize=10M", "-d", INSTALL_ROOT / "db"]
        clamscan = measure([*pin, *clamscan_argv, f"--file-list={file_list}"], scratch)
        # One clamscan per core over its share of the list, as the batch's shards run.
        shares = []
        for i in range(cores):
            shares.append(world.write(scratch / f"share{i}.list",
                                      "".join(p + "\n" for p in paths[i::cores])))
        per_core = measure(["sh", "-c", " & ".join(
            " ".join(map(str, [*pin, *clamscan_argv, f"--file-list={share}", ">/dev/null"]))
            for share in shares) + "; wait"], scratch)

        print(f"{args.files} files of 100-2000 bytes in {args.accounts} account directories, "
              f"{args.signatures} signatures in each engine, {cores} cores "
              f"(files written in {generating:.0f} s); the scan listed {found['files_scanned']}, "
              f"found {found['files_infected']}")
        print(f"{'':44}{'wall time':>12}{'CPU time':>12}{'own peak RSS':>16}{'largest process':>18}")
        for name, (seconds, own, largest, cpu) in ((n, r or (None,) * 4) for n, r in (
                ("torvelund scan-all-accounts, no daemons", full),
                (f"daemons running, median of {args.runs}:", None),
                ("  SCAN_SERVICE=no", median(runs["no"])),
                ("  SCAN_SERVICE=yes", median(runs["yes"])),
                ("  SCAN_SERVICE=all", median(runs["all"])),
                (f"clamd alone, every file passed, {2 * cores} sessions", fildes),
                (f"clamscan, one process per core ({cores})", per_core),
                ("clamscan alone", clamscan))):
            if seconds is None:
                print(name)
                continue
            print(f"{name:44}{seconds:>10.1f} s{cpu:>10.1f} s{own / 1024:>13.1f} MiB"
                  f"{largest / 1024:>15.1f} MiB")
        print(f"(the same {found['files_infected']} detections with the service running and every "
              f"file through it; clamd and scan-service peaked at {peak / 1024:.0f} MiB together; "
              f"CPU time counts the daemons' while they ran"
              f"{'; all pinned to cores ' + args.cores if args.cores else ''})")


if __name__ == "__main__":
    main()
