#!/usr/bin/env python3
"""Start-up cost of the second engine, as whole processes see it.

Run as root with the system Python (it imports the end-to-end harness, which needs pytest):
`/usr/bin/python3 bench/startup_timing.py [BUILD_DIR]`. Inside a private mount namespace
with overlays over the system directories (as the end-to-end suite does), it installs the
layout, a deployment passphrase and a 10,000-signature database made with
torvelund-encrypt-db, then prints median wall times of:

- `torvelund version` with the database and without it (the difference is decrypting and
  parsing: no command that does not scan builds the matcher);
- a one-file scan of a small clean file by an unprivileged account, after one root scan has
  left the compiled matcher in the cache, with the database and without it; and, for scale,
  the same scan with no cache (the account compiles the matcher itself).
The one-file scan is torvelund_bench_scan_one, which starts as torvelund starts and scans with
the second engine only, or `torvelund scan-file` when the program has that command.
"""

import grp
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else REPO / "build").resolve()
RUNS = 25

import sandbox  # noqa: E402  (first: it moves the script into a private mount namespace)
from conftest import INSTALL_ROOT, NOBODY  # noqa: E402

BIN = BUILD / "torvelund"
ENCRYPT = BUILD / "torvelund-encrypt-db"
SCAN_ONE = BUILD / "bench" / "torvelund_bench_scan_one"
PASSPHRASE = "Kq7vN2xR9mWp4TzL8cYh3JdFbG"
DATABASE = INSTALL_ROOT / "db2" / "malware.db"
CACHE = INSTALL_ROOT / "var" / "matcher-cache"
ALPHABET = [chr(c) for c in range(33, 127) if chr(c) not in ',"']


def signature_list(count):
    rng = random.Random(7)
    lines = []
    for i in range(count):
        code = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(12, 64)))
        lines.append(f"Bench.Sig.{i},{code}\n")
    return "".join(lines)


def median_ms(argv, env):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main():
    with sandbox.overlaid_system("torvelund-startup-", tmpfs=False) as (world, scratch):
        world.install()
        world.write(INSTALL_ROOT / "etc" / "deployment.conf", f"DB_PASSPHRASE={PASSPHRASE}\n")
        plain = world.write(scratch / "signatures.csv", signature_list(10000))
        secret = world.write(scratch / "passphrase", PASSPHRASE + "\n", mode=0o600)
        subprocess.run([ENCRYPT, "--passphrase-file", secret, plain, DATABASE], check=True,
                       stdout=subprocess.DEVNULL)
        os.chown(DATABASE, 0, grp.getgrnam("torvelund").gr_gid)
        os.chmod(DATABASE, 0o640)
        kept = scratch / "malware.db"
        shutil.copy(DATABASE, kept)
        clean = world.write("/home/bench-site/index.php", "<?php echo 'hello world'; ?>\n" * 60)
        os.chmod("/home/bench-site", 0o755)

        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8"}
        nobody_env = dict(env, HOME="/nonexistent")
        # nobody as a member of the group that reads the database, like the web server's account.
        readers = grp.getgrnam("torvelund").gr_gid
        as_nobody = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", f"--groups={readers}"]
        has_scan_file = "scan-file" in subprocess.run([BIN, "help"], env=env, capture_output=True,
                                                      text=True).stdout
        scan = [BIN, "scan-file", clean] if has_scan_file else [SCAN_ONE, clean]
        scan_name = "torvelund scan-file" if has_scan_file else "torvelund_bench_scan_one"

        version_db = median_ms([BIN, "version"], env)
        assert not CACHE.exists(), "version built the matcher"
        os.remove(DATABASE)
        version_none = median_ms([BIN, "version"], env)
        shutil.copy(kept, DATABASE)

        subprocess.run(scan, env=env, check=True, stdout=subprocess.DEVNULL)  # root, once
        assert (CACHE / "signatures.hsdb").exists(), "the root scan left no cache"
        scan_db = median_ms(as_nobody + scan, nobody_env)
        os.remove(DATABASE)
        scan_none = median_ms(as_nobody + scan, nobody_env)
        shutil.copy(kept, DATABASE)
        shutil.rmtree(CACHE)
        scan_uncached = median_ms(as_nobody + scan, nobody_env)

        print(f"median of {RUNS} runs each, 10,000-signature database")
        print(f"torvelund version: {version_db:.1f} ms with the database, {version_none:.1f} ms "
              f"without; difference {version_db - version_none:.1f} ms")
        print(f"{scan_name} of a small clean file as nobody, after one root scan: "
              f"{scan_db:.1f} ms with the database, {scan_none:.1f} ms without; "
              f"difference {scan_db - scan_none:.1f} ms")
        print(f"{scan_name} as nobody with no cache (compiles the matcher itself): "
              f"{scan_uncached:.1f} ms")


if __name__ == "__main__":
    main()
