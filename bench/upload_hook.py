#!/usr/bin/env python3
"""The latency of one ModSecurity upload hook against clamscan alone on the same file.

Run as root with the system Python (it imports the end-to-end harness, which needs pytest):

    /usr/bin/python3 bench/upload_hook.py [--runs R] [--signatures K] [BUILD_DIR]

Inside a private mount namespace with overlays over the system directories, it installs the
layout, K random literal signatures (default 10,000) in both engines, runs `reinit` and one
root scan (which compiles the pattern database, as the installer's first scan does), and times,
as the web server's account (www-data), R runs (default 20) over one small clean file of:

- `torvelund modsec-scan FILE` in the group torvelund (ClamAV, then the pattern database and the
  heuristic patterns), as ModSecurity starts it;
- the same outside the group (ClamAV and the heuristic patterns only);
- `clamscan` alone with the arguments the hook uses.

It prints the median and the slowest run of each; the runs alternate, so that the load of a
shared machine weighs on all alike.
"""

import argparse
import grp
import pathlib
import pwd
import statistics
import subprocess
import sys
import time

import sandbox  # first: it moves the script into a private mount namespace
from conftest import INSTALL_ROOT  # noqa: E402
from full_scan_bench import PASSPHRASE, install_signatures  # noqa: E402


def options():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--signatures", type=int, default=10_000)
    parser.add_argument("build", nargs="?", default=str(sandbox.REPO / "build"))
    return parser.parse_args()


def as_web_server(argv, groups):
    www = pwd.getpwnam("www-data")
    return ["setpriv", f"--reuid={www.pw_uid}", f"--regid={www.pw_gid}",
            f"--groups={','.join(map(str, groups))}", *map(str, argv)]


def main():
    args = options()
    binary = pathlib.Path(args.build).resolve() / "torvelund"
    with sandbox.overlaid_system("torvelund-hook-") as (world, scratch):
        world.install()
        install_signatures(world, scratch, args.signatures, binary.parent)
        # The passphrase where the installer keeps it: readable by root and the group only.
        world.write(INSTALL_ROOT / "etc/deployment.conf", "")
        world.write(INSTALL_ROOT / "etc/secrets.conf", f"DB_PASSPHRASE={PASSPHRASE}\n")
        world.install()
        subprocess.run([binary, "reinit"], check=True, capture_output=True)
        target = world.write(scratch / "upload.php", "<?php echo 'hello world'; ?>\n" * 40,
                             mode=0o644)
        www = pwd.getpwnam("www-data")
        in_group = (www.pw_gid, grp.getgrnam("torvelund").gr_gid)
        env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "REMOTE_ADDR": "192.0.2.1"}
        cases = {
            "modsec-scan, in the group": as_web_server([binary, "modsec-scan", target], in_group),
            "modsec-scan, outside it": as_web_server([binary, "modsec-scan", target],
                                                     (www.pw_gid,)),
            "clamscan alone": as_web_server(
                ["clamscan", "--infected", "--no-summary", "--max-filesize=10M", "-d",
                 INSTALL_ROOT / "db", target], (www.pw_gid,)),
        }
        # Until root has compiled the pattern database (the installer's first scan does), every
        # hook in the group compiles it again.
        start = time.perf_counter()
        subprocess.run(cases["modsec-scan, in the group"], env=env, check=True,
                       capture_output=True)
        uncompiled = (time.perf_counter() - start) * 1000
        subprocess.run([binary, "scan-file", target], check=True, capture_output=True)
        times = {name: [] for name in cases}
        for argv in cases.values():  # warm the page cache
            subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        for _ in range(args.runs):
            for name, argv in cases.items():
                start = time.perf_counter()
                p = subprocess.run(argv, env=env, capture_output=True)
                times[name].append((time.perf_counter() - start) * 1000)
                if name.startswith("modsec") and p.stdout != b"1 OK\n":
                    sys.exit(f"{name}: unexpected reply {p.stdout!r}")
        print(f"one small clean file, {args.signatures} signatures in each engine, "
              f"{args.runs} runs as www-data:")
        print(f"{'':30}{'median':>10}{'slowest':>10}")
        for name, spent in times.items():
            print(f"{name:30}{statistics.median(spent):>7.0f} ms{max(spent):>7.0f} ms")
        print(f"(in the group before root compiled the pattern database: {uncompiled:.0f} ms)")


if __name__ == "__main__":
    main()
