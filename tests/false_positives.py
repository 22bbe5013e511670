#!/usr/bin/env python3
"""False-positive check: the starter signature set over real PHP and JavaScript applications.

Run as root with the system Python after a build (it imports the end-to-end harness, which needs
pytest): `/usr/bin/python3 tests/false_positives.py [BUILD_DIR]`. It

1. downloads Debian's packages of the applications and libraries below with `apt-get download`
   into BUILD_DIR/fp-packages (kept for the next run; only missing ones are fetched);
2. inside a private mount namespace with overlays over the system directories (as the
   end-to-end suite does) installs the layout and the starter signatures as the installer does,
   unpacks every package with `dpkg -x` into the web directory of an account, and runs
   `torvelund scan` over it as root;
3. prints the number of files and packages and the times, and every detection as
   "FALSE POSITIVE: FILE: SIGNATURE"; it ends with status 1 when there is any detection, or when
   fewer than 20,000 files were scanned, and with status 125 (skipped) when the packages cannot
   be downloaded.

CTest runs it as the test `false_positives` (about two minutes, a third of it downloading).
"""

import glob
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else REPO / "build").resolve()
CACHE = BUILD / "fp-packages"
MIN_FILES = 20000
SKIPPED = 125  # the status CTest reads as a skipped test

# Applications and libraries a hosting account runs; every php-symfony-* package is added.
PACKAGES = [
    "wordpress", "wordpress-theme-twentytwentythree", "wordpress-theme-twentytwentytwo",
    "phpmyadmin", "roundcube-core", "roundcube-plugins", "roundcube-plugins-extra",
    "roundcube-skin-classic", "roundcube-skin-larry",
    "php-guzzlehttp-guzzle", "php-guzzlehttp-promises", "php-guzzlehttp-psr7",
    "php-twig", "php-phpseclib3", "libjs-jquery", "libjs-jquery-ui",
    "dokuwiki", "adminer", "libphp-phpmailer", "php-monolog", "php-getid3", "composer",
    "php-league-commonmark", "php-doctrine-dbal", "php-laravel-framework", "php-tcpdf",
    "php-htmlpurifier", "libjs-bootstrap4", "libjs-underscore", "libjs-codemirror", "libjs-d3",
    "libjs-moment", "cacti", "zabbix-frontend-php", "php-horde", "libjs-mathjax",
]

if os.environ.get("TORVELUND_PRIVATE_MOUNTS") != "1":
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "env",
                          "TORVELUND_PRIVATE_MOUNTS=1", sys.executable, *sys.argv])

os.environ.setdefault("TORVELUND_BIN", str(BUILD / "torvelund"))
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from conftest import World  # noqa: E402


def package_names():
    symfony = subprocess.run(["apt-cache", "pkgnames", "php-symfony"], check=True,
                             capture_output=True, text=True).stdout.split()
    return sorted(set(PACKAGES) | set(symfony))


def download(names):
    """The .deb files of `names`, fetching the missing ones; None when they cannot be had."""
    CACHE.mkdir(parents=True, exist_ok=True)
    missing = [n for n in names if not glob.glob(str(CACHE / f"{n}_*.deb"))]
    fetch = ["apt-get", "download", "-q", "-o", "APT::Sandbox::User=root", *missing]
    if missing and subprocess.run(fetch, cwd=CACHE, stdout=subprocess.DEVNULL).returncode != 0:
        # A fresh machine may have no package lists yet.
        subprocess.run(["apt-get", "update", "-qq"], check=False)
        if subprocess.run(fetch, cwd=CACHE, stdout=subprocess.DEVNULL).returncode != 0:
            return None
    return {n: glob.glob(str(CACHE / f"{n}_*.deb"))[0] for n in names}


def unpack(debs, top):
    top.mkdir(parents=True)
    for name, deb in debs.items():
        subprocess.run(["dpkg", "-x", deb, str(top / name)], check=True)


def detections(run, home):
    sid = re.search(r"^SCANID: (\S+)$", run.stdout, re.M).group(1)
    return pathlib.Path(f"{home}/.torvelund/reports/{sid}.txt").read_text(
        encoding="utf-8", errors="surrogateescape").splitlines()


def main():
    start = time.monotonic()
    names = package_names()
    debs = download(names)
    if debs is None:
        print("skipped: the packages could not be downloaded (no package mirror?)")
        return SKIPPED
    downloaded = time.monotonic()

    # The account's tree and the overlays live in memory: unpacking and removing some 30,000
    # files on disk would take longer than scanning them.
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="torvelund-fp-"))
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", str(scratch)], check=True)
    world = World(scratch)
    world.mount()
    try:
        world.install()
        subprocess.run([str(REPO / "scripts" / "install-pattern-db.sh"),
                        str(BUILD / "torvelund-encrypt-db"), "/"], check=True)
        uid, gid, home = world.add_user("fpcheck")
        top = pathlib.Path(home) / "public_html"
        unpack(debs, top)
        subprocess.run(["chown", "-R", f"{uid}:{gid}", home], check=True)
        files = sum(len(f) for _, _, f in os.walk(top))
        unpacked = time.monotonic()

        r = world.run("scan", top, timeout=3600)
        scanned = time.monotonic()
        found = detections(r, "/root")
        m = re.search(r"\| Files Scanned\s*\|\s*(\d+)", r.stdout)
        files_scanned = int(m.group(1)) if m else 0
    finally:
        world.unmount()
        subprocess.run(["umount", "-l", str(scratch)], check=False)
        os.rmdir(scratch)

    print(f"packages: {len(debs)}; files unpacked: {files}; files scanned: {files_scanned}")
    print(f"time: download {downloaded - start:.0f} s, install and unpack "
          f"{unpacked - downloaded:.0f} s, scan {scanned - unpacked:.0f} s, "
          f"all {time.monotonic() - start:.0f} s")
    for line in found:
        print(f"FALSE POSITIVE: {line}")
    print(f"detections: {len(found)}")
    if files_scanned < MIN_FILES:
        print(f"too few files scanned: {files_scanned} < {MIN_FILES}")
        return 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
