#!/usr/bin/env python3
"""The full-server scan against clamscan alone over the same files.

Run as root with the system Python (it imports the end-to-end harness, which needs pytest):

    /usr/bin/python3 bench/full_scan_bench.py [--files N] [--accounts A] [--signatures K] [BUILD_DIR]

Inside a private mount namespace with overlays over the system directories (as the end-to-end
suite does; the overlays' upper layers live on a tmpfs), it installs the layout, K random literal
signatures (default 1000) in both engines (a ClamAV body-signature file and the encrypted pattern
database, made with torvelund-encrypt-db), a mail capture, and N small files (default 200,000;
100 to 2,000 bytes, one in 200 carrying a signature) spread over A account web directories
(default 20) under /home. It then prints, side by side, the wall time and peak resident memory of

- `torvelund scan-all-accounts`, the whole command: discovery, the file walk, ClamAV (one process
  per core), the second engine, the report and its mail; memory both of the torvelund process
  itself and of the largest process of its tree (a clamscan worker, mostly);
- the same command with the product's clamd and `torvelund scan-service` running, so that each
  file goes to them as a descriptor (the daemons are started before and are not timed; their
  own peak memory is printed beside), with the detections compared to the first run's;
- one `clamscan` over the same files, given as a list with the arguments the scan uses.

With --cores C, everything runs pinned to those cores.
"""

import argparse
import json
import os
import pathlib
import random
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


def measure(argv, scratch):
    """Wall seconds, the process's own peak and its tree's largest peak (KiB). GNU time runs it,
    so that the tree's peak is not that of a copy of this Python process."""
    tree = scratch / "time.out"
    start = time.perf_counter()
    p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", tree, *argv], env=ENV,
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
    return seconds, own[0], int(tree.read_text().split()[-1])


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
        full = measure([*pin, binary_dir / "torvelund", "scan-all-accounts"], scratch)
        found, listing = listing_of_latest_report()
        resident.BIN = str(binary_dir / "torvelund")
        resident.CORES = args.cores or f"0-{os.cpu_count() - 1}"
        with resident.clamd(world) as clamd, resident.scan_service(world, debug=False) as service:
            through = measure([*pin, binary_dir / "torvelund", "scan-all-accounts"], scratch)
            daemons = (vm_hwm(clamd.pid) + vm_hwm(service.pid))
        found_through, listing_through = listing_of_latest_report()
        if listing_through != listing:
            sys.exit("the scan through the service found other files than the scan without it")
        clamscan = measure([*pin, "clamscan", "--normalize=no", "--infected", "--recursive",
                            "--no-summary", "--max-filesize=10M", "-d", INSTALL_ROOT / "db",
                            f"--file-list={file_list}"], scratch)

        print(f"{args.files} files of 100-2000 bytes in {args.accounts} account directories, "
              f"{args.signatures} signatures in each engine, {os.cpu_count()} cores "
              f"(files written in {generating:.0f} s); the scan listed {found['files_scanned']}, "
              f"found {found['files_infected']}")
        print(f"{'':32}{'wall time':>12}{'own peak RSS':>16}{'largest process':>18}")
        for name, (seconds, own, largest) in (("torvelund scan-all-accounts", full),
                                              ("  through the scan service", through),
                                              ("clamscan alone", clamscan)):
            print(f"{name:32}{seconds:>10.1f} s{own / 1024:>13.1f} MiB{largest / 1024:>15.1f} MiB")
        print(f"(the same {found_through['files_infected']} detections through the service; "
              f"clamd and scan-service peaked at {daemons / 1024:.0f} MiB together"
              f"{', all pinned to cores ' + args.cores if args.cores else ''})")


if __name__ == "__main__":
    main()
