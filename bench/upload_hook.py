#!/usr/bin/env python3
"""The latency of one ModSecurity upload hook through the resident scan service, against the
same hook scanning in its own process and clamscan alone, at each signature count.

Run as root with the system Python (it imports the end-to-end harness, which needs pytest):

    /usr/bin/python3 bench/upload_hook.py [--runs R] [--slow-runs S] [--signatures K,...]
                                          [--cores C] [BUILD_DIR]

For each K (default 10,000 and 100,000), inside a private mount namespace with overlays over the
system directories, it installs the layout, K random literal signatures in both engines, runs
`reinit` and one root scan (which compiles the pattern database, as the installer's first scan
does), starts the product's clamd and `torvelund scan-service` as their units run them, and
times, as the web server's account (www-data) in the group torvelund, over one small clean file:

- `torvelund modsec-scan FILE` with the service answering: R runs (default 200);
- then, with the service stopped, the same hook scanning in its own process (ClamAV, then the
  pattern database and the heuristic patterns) and `clamscan` alone with the arguments the hook
  uses: S runs each (default 20), alternating, so that the load of a shared machine weighs on
  both alike.

Everything (daemons and hooks) runs on the cores C (default 2,3), as on a server sold with two.
It prints the median and the 99th percentile of each (of S runs, the 99th percentile is the
slowest), and the resident memory of the two daemons against what 200 hooks running at once
hold without them (200 times the peak of the largest process of one hook, its clamscan: a lower
bound, since the hook's own process lives beside it). The system's own clamav-daemon, which
installing clamav-daemon starts, is not counted: it is not run here.
"""

import argparse
import grp
import os
import pathlib
import pwd
import statistics
import subprocess
import sys
import time

import sandbox  # first: it moves the script into a private mount namespace
import resident  # noqa: E402
from conftest import INSTALL_ROOT  # noqa: E402
from sandbox import PASSPHRASE, install_signatures  # noqa: E402

PARALLEL_HOOKS = 200


def options():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--slow-runs", type=int, default=20)
    parser.add_argument("--signatures", default="10000,100000")
    parser.add_argument("--cores", default="2,3")
    parser.add_argument("build", nargs="?", default=str(sandbox.REPO / "build"))
    return parser.parse_args()


def as_web_server(argv, groups):
    www = pwd.getpwnam("www-data")
    return ["setpriv", f"--reuid={www.pw_uid}", f"--regid={www.pw_gid}",
            f"--groups={','.join(map(str, groups))}", *map(str, argv)]


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def timed(argv, env, check_reply=False):
    """Milliseconds of one run, and the peak resident kilobytes of the process and its
    children."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out, _ = p.communicate()
    spent = (time.perf_counter() - start) * 1000
    if check_reply and out != b"1 OK\n":
        sys.exit(f"{argv}: unexpected reply {out!r}")
    return spent


def peak_kb(argv, env):
    """The peak resident kilobytes of the largest process of one run of `argv`."""
    pid = os.fork()
    if pid == 0:
        os.environ.clear()
        os.environ.update(env)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        os.execvp(argv[0], argv)
    _, _, usage = os.wait4(pid, 0)
    return usage.ru_maxrss


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def measure(binary, count, args):
    with sandbox.overlaid_system("torvelund-hook-") as (world, scratch):
        world.install()
        install_signatures(world, scratch, count, binary.parent)
        # The passphrase where the installer keeps it: readable by root and the group only.
        world.write(INSTALL_ROOT / "etc/deployment.conf", "")
        world.write(INSTALL_ROOT / "etc/secrets.conf", f"DB_PASSPHRASE={PASSPHRASE}\n")
        world.install()
        subprocess.run([binary, "reinit"], check=True, capture_output=True)
        target = world.write(scratch / "upload.php", "<?php echo 'hello world'; ?>\n" * 40,
                             mode=0o644)
        subprocess.run([binary, "scan-file", target], check=True, capture_output=True)
        www = pwd.getpwnam("www-data")
        in_group = (www.pw_gid, grp.getgrnam("torvelund").gr_gid)
        env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "REMOTE_ADDR": "192.0.2.1"}
        pin = ["taskset", "-c", args.cores]
        hook = pin + as_web_server([binary, "modsec-scan", target], in_group)
        clamscan = pin + as_web_server(
            ["clamscan", "--normalize=no", "--infected", "--no-summary", "--max-filesize=10M",
             "-d", INSTALL_ROOT / "db", target], (www.pw_gid,))

        resident.CORES = args.cores
        resident.BIN = str(binary)
        with resident.clamd(world) as clamd, resident.scan_service(world) as service:
            timed(hook, env, check_reply=True)  # warm the page cache
            through_service = [timed(hook, env, True) for _ in range(args.runs)]
            if resident.service_log(world).count("Scanned ") != args.runs + 1:
                sys.exit("the service did not answer every hook")
            daemons_kb = rss_kb(clamd.pid) + rss_kb(service.pid)
        for argv in (hook, clamscan):
            timed(argv, env)
        without, alone = [], []
        for _ in range(args.slow_runs):
            without.append(timed(hook, env, True))
            alone.append(timed(clamscan, env))
        hooks_kb = PARALLEL_HOOKS * peak_kb(hook, env)
        return {"through the service": through_service, "in its own process": without,
                "clamscan alone": alone}, daemons_kb, hooks_kb


def main():
    args = options()
    binary = pathlib.Path(args.build).resolve() / "torvelund"
    counts = [int(c) for c in args.signatures.split(",")]
    results = {count: measure(binary, count, args) for count in counts}
    print(f"modsec-scan of one small clean file as www-data in the group torvelund, pinned to "
          f"cores {args.cores} (targets through the service: median <= 15 ms, p99 <= 50 ms):")
    print(f"{'signatures in each engine':28}{'hook':22}{'runs':>6}{'median':>10}{'p99':>10}")
    for count, (times, _, _) in results.items():
        for name, spent in times.items():
            print(f"{count:<28,}{name:22}{len(spent):>6}"
                  f"{statistics.median(spent):>7.1f} ms{percentile(spent, 99):>7.1f} ms")
    print("resident memory:")
    for count, (_, daemons_kb, hooks_kb) in results.items():
        print(f"  {count:,} signatures: clamd and scan-service {daemons_kb / 1024:.0f} MiB, "
              f"against {PARALLEL_HOOKS} hooks at once without them {hooks_kb / 1024:.0f} MiB "
              f"({PARALLEL_HOOKS} x the largest process of one hook's tree, its clamscan: a "
              f"lower bound)")


if __name__ == "__main__":
    main()
