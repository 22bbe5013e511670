"""The scan path run as root over trees that hostile accounts control: what an account puts in
place of a listed file after ClamAV's pass, how deep it hides a file, and what its file names
print must never make root read, stall on or show anything outside the account; and a scan that
is stopped leaves nothing running and says how it ended.

Each test reports "attempts / files read, moved or stalled outside the account" on standard
output (run pytest with -s to see it)."""

import json
import os
import re
import signal
import subprocess
import time

from accounts import place
from conftest import BIN

REPORTS = "/root/.torvelund/reports"
MARKER = "torvelund-sample-marker"  # the starter body signature, found by ClamAV
UPLOADER = '<?php move_uploaded_file($_FILES["f"]["tmp_name"],$_GET["t"]);?>'  # the patterns'

# Runs the real ClamAV, then does what the account does at the worst moment: right after
# ClamAV's pass over the list, before the second engine reads the files.
CLAMSCAN_WRAPPER = r"""#!/usr/bin/python3
import os, subprocess, sys
status = subprocess.run(["/usr/bin/clamscan.real", *sys.argv[1:]]).returncode
action = "/var/tmp/swap-action"
if os.path.exists(action):
    with open(action) as f:
        kind, path, target, uid = f.read().split("\n")[:4]
    os.rename(action, action + ".done")
    os.unlink(path)
    if kind == "link":
        os.symlink(target, path)
        os.lchown(path, int(uid), int(uid))
    else:
        os.mkfifo(path)
        os.chown(path, int(uid), int(uid))
        # The account keeps the FIFO open and feeds it what a detection needs.
        writer = subprocess.Popen(
            ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "python3", "-c",
             "import sys,time\nf=open(sys.argv[1],'w')\nf.write(sys.argv[2])\nf.flush()\n"
             "time.sleep(600)", path, target], start_new_session=True)
        with open("/var/tmp/fifo-writer", "w") as f:
            f.write(str(writer.pid))
sys.exit(status)
"""


def scan_id(run):
    m = re.search(r"^SCANID: (\d{8}-[0-9a-f]{6})$", run.stdout, re.M)
    assert m, run.stdout + run.stderr
    return m.group(1)


def listing_of(run):
    with open(f"{REPORTS}/{scan_id(run)}.txt", "rb") as f:
        return f.read()


def wrap_clamscan(world):
    os.rename("/usr/bin/clamscan", "/usr/bin/clamscan.real")
    world.write("/usr/bin/clamscan", CLAMSCAN_WRAPPER, mode=0o755)


def test_a_listed_file_swapped_for_a_link_after_clamav_is_not_read(installed):
    mallory = installed.add_user("mallory")
    secret = installed.write("/root/secret.php", UPLOADER, mode=0o600)
    target = place(installed, mallory, "public_html/a.php", "<?php echo 1; ?>")
    wrap_clamscan(installed)
    installed.write("/var/tmp/swap-action", f"link\n{target}\n{secret}\n{mallory[0]}\n")

    r = installed.run("scan", "/home/mallory/public_html")
    assert os.path.exists("/var/tmp/swap-action.done")  # the swap happened
    assert os.path.islink(target)
    # Root's file would have given a detection under the account's name.
    assert listing_of(r) == b""
    print("\nlink swapped in after ClamAV: 1 / 0")


def test_a_listed_file_swapped_for_a_fifo_held_open_neither_stalls_nor_feeds_the_scan(installed):
    mallory = installed.add_user("mallory")
    target = place(installed, mallory, "public_html/a.php", "<?php echo 1; ?>")
    wrap_clamscan(installed)
    installed.write("/var/tmp/swap-action", f"fifo\n{target}\n{UPLOADER}\n{mallory[0]}\n")
    try:
        r = installed.run("scan", "/home/mallory/public_html", timeout=120)
        assert os.path.exists("/var/tmp/fifo-writer")
        assert listing_of(r) == b""
        assert "Scan Took" in r.stdout
    finally:
        if os.path.exists("/var/tmp/fifo-writer"):
            try:
                os.killpg(int(open("/var/tmp/fifo-writer").read()), signal.SIGKILL)
            except ProcessLookupError:
                pass  # the writer ended already: the scan's open of the FIFO let its write fail
    print("\nFIFO held open after ClamAV: 1 / 0")


def test_files_below_paths_longer_than_the_kernel_takes_are_scanned(installed):
    mallory = installed.add_user("mallory")
    uid, gid, home = mallory
    # 17 levels of 250-byte names: the files' paths are longer than PATH_MAX.
    fd = os.open(f"{home}/public_html", os.O_RDONLY | os.O_DIRECTORY) \
        if os.path.isdir(f"{home}/public_html") else None
    if fd is None:
        os.mkdir(f"{home}/public_html")
        os.chown(f"{home}/public_html", uid, gid)
        fd = os.open(f"{home}/public_html", os.O_RDONLY | os.O_DIRECTORY)
    name = "d" * 250
    for _ in range(17):
        os.mkdir(name, dir_fd=fd)
        child = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = child
    for leaf, content in (("m.php", f"<?php // {MARKER}\n"), ("u.php", UPLOADER)):
        f = os.open(leaf, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(f, content.encode())
        os.close(f)
    os.close(fd)
    deep = f"{home}/public_html" + ("/" + name) * 17

    r = installed.run("scan", f"{home}/public_html")
    report = json.load(open(f"{REPORTS}/{scan_id(r)}.report"))
    assert (report["files_scanned"], report["files_infected"]) == (2, 2)
    assert listing_of(r) == (f"{deep}/m.php: Torvelund.Sample.Marker-1\n"
                             f"{deep}/u.php:{{SUSPICIOUS}}.php.fileupload.ptrn\n").encode()


def test_a_relative_start_is_recorded_absolute_and_quarantined_from_anywhere(installed):
    site = installed.scratch / "site"
    installed.write(site / "x.php", f"<?php // {MARKER}\n")
    decoy = installed.write(installed.scratch / "elsewhere/x.php", "never scanned")
    r = installed.run("scan", ".", cwd=site)
    assert listing_of(r) == f"{site}/x.php: Torvelund.Sample.Marker-1\n".encode()

    installed.run("quarantine", scan_id(r), cwd=decoy.parent)
    assert not (site / "x.php").exists()
    assert decoy.read_text() == "never scanned"


def test_a_missing_start_path_is_an_error_not_taken_for_a_clean_tree(installed):
    r = installed.run("scan", "/home/no-such-account/public_html")
    assert r.status == 1
    assert r.logged("ERRO", "Cannot scan /home/no-such-account/public_html: "
                            "No such file or directory"), r.stderr


def test_escape_sequences_in_a_name_never_reach_roots_terminal(installed):
    mallory = installed.add_user("mallory")
    name = "x\x1b]0;owned\x07\x1b[2J\u009b1m.php"
    place(installed, mallory, f"public_html/{name}", f"<?php // {MARKER}\n")
    r = installed.run("scan", "/home/mallory/public_html", "--quarantine", "--debug")
    for stream in (r.stdout, r.stderr):
        assert "\x1b]0" not in stream and "\x1b[2J" not in stream and "\u009b" not in stream
    assert "x\\x1b]0;owned\\x07\\x1b[2J\\u009b1m.php" in r.stdout
    # The list keeps the exact bytes, so the quarantine acted on the very file.
    assert name.encode() in listing_of(r)
    assert not os.path.exists(f"/home/mallory/public_html/{name}")


SLOW_CLAMSCAN = r"""#!/usr/bin/python3
import os, sys, time
with open("/var/tmp/clamscan.pid", "w") as f:
    f.write(str(os.getpid()))
time.sleep(120)
os.execv("/usr/bin/clamscan.real", ["/usr/bin/clamscan.real", *sys.argv[1:]])
"""


def test_a_signal_ends_the_scan_its_clamav_and_its_lists_and_says_so_in_the_report(installed):
    site = installed.scratch / "site"
    installed.write(site / "x.php", f"<?php // {MARKER}\n")
    os.rename("/usr/bin/clamscan", "/usr/bin/clamscan.real")
    installed.write("/usr/bin/clamscan", SLOW_CLAMSCAN, mode=0o755)
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "HOME": "/root", "LANG": "C.UTF-8"}
    scan = subprocess.Popen([BIN, "scan", str(site)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    deadline = time.time() + 60
    while not os.path.exists("/var/tmp/clamscan.pid") and time.time() < deadline:
        time.sleep(0.1)
    clamscan_pid = int(open("/var/tmp/clamscan.pid").read())
    scan.send_signal(signal.SIGTERM)
    stdout, stderr = scan.communicate(timeout=60)

    assert scan.returncode == 1
    sid = re.search(rb"SCANID: (\S+)", stdout).group(1).decode()
    report = json.load(open(f"{REPORTS}/{sid}.report"))
    # Stopped in ClamAV's pass: nothing was scanned by both engines, and nothing looks complete.
    assert (report["status"], report["files_scanned"], report["scan_percent"]) == (
        "interrupted", 0, 0)
    assert re.search(rb"^\| Files Scanned +\| 0 +\|$", stdout, re.M), stdout
    assert b"Scan interrupted by signal 15" in stderr
    assert not os.path.exists(f"/proc/{clamscan_pid}")  # ClamAV did not outlive the scan
    tmp = "/opt/brannok/torvelund/tmp"
    assert not [n for n in os.listdir(tmp) if n.startswith("torvelund-")]
