"""The portable binary: no shared library needed, and it runs in a root file system holding only
itself, a stand-in ClamAV, /etc/passwd and /etc/group.

Run as root (it builds a chroot): TORVELUND_PORTABLE_BIN=build-portable/torvelund pytest FILE
"""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

BIN = pathlib.Path(os.environ.get("TORVELUND_PORTABLE_BIN", "build-portable/torvelund"))
INSTALL_ROOT = "/opt/brannok/torvelund"
OLDEST_GLIBC = (2, 28)  # RHEL 8
UPLOADER = '<?php move_uploaded_file($_FILES["f"]["tmp_name"],$_GET["t"]);?>'
# A ClamAV that finds nothing, linked statically like the binary under test.
CLAMSCAN_C = "int main(void) { return 0; }\n"
ALICE = (1000, 1000)

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="a chroot needs root")


def test_the_binary_needs_no_glibc_newer_than_the_oldest_supported():
    dump = subprocess.run(["objdump", "-T", BIN], capture_output=True, text=True)
    versions = {tuple(map(int, v.split("."))) for v in re.findall(r"GLIBC_(\d+\.\d+)", dump.stdout)}
    if dump.returncode != 0:  # no dynamic symbol table at all
        assert "not a dynamic object" in dump.stderr, dump.stderr
    assert all(v <= OLDEST_GLIBC for v in versions), sorted(versions)
    assert "NEEDED" not in subprocess.run(["readelf", "-d", BIN], capture_output=True,
                                          text=True, check=True).stdout


@pytest.fixture
def root(tmp_path):
    """A root file system with the binary, a stand-in clamscan and the account files only."""
    top = tmp_path / "root"
    for d in ("etc", "tmp", "root", "usr/bin", "dev", f"{INSTALL_ROOT[1:]}/bin",
              f"{INSTALL_ROOT[1:]}/etc"):
        (top / d).mkdir(parents=True)
    # The scan's list goes through the ignore lists the installation creates.
    for name in ("ignore_paths", "user_ignore_paths"):
        (top / INSTALL_ROOT[1:] / "etc" / name).write_text("")
    os.chmod(top / "tmp", 0o1777)
    shutil.copy(BIN, top / INSTALL_ROOT[1:] / "bin/torvelund")
    source = tmp_path / "clamscan.c"
    source.write_text(CLAMSCAN_C)
    subprocess.run(["cc", "-static", "-o", top / "usr/bin/clamscan", source], check=True)
    (top / "etc/passwd").write_text("root:x:0:0:root:/root:/bin/sh\n"
                                    "alice:x:1000:1000::/home/alice:/bin/sh\n")
    (top / "etc/group").write_text("root:x:0:\nalice:x:1000:\ntorvelund:x:999:alice\n")
    os.mknod(top / "dev/null", 0o666 | 0o020000, os.makedev(1, 3))
    os.chmod(top / "dev/null", 0o666)
    site = top / "home/alice/site"
    site.mkdir(parents=True)
    (site / "up.php").write_text(UPLOADER)
    (site / "index.html").write_text("<p>clean</p>\n")
    os.chown(top / "home/alice", *ALICE)
    return top


def run_in(root, *args, user=None):
    def enter():
        os.chroot(root)
        os.chdir("/")
        if user:
            os.setgroups([])
            os.setgid(user[1])
            os.setuid(user[0])

    home = "/root" if user is None else "/home/alice"
    return subprocess.run([f"{INSTALL_ROOT}/bin/torvelund", *args], preexec_fn=enter,
                          capture_output=True, text=True, timeout=120,
                          env={"PATH": "/usr/bin", "HOME": home, "LANG": "C"})


def test_version_and_help_run_without_shared_libraries(root):
    version = run_in(root, "version")
    assert version.returncode == 0 and re.search(r"\d+\.\d+\.\d+", version.stdout), version
    help_ = run_in(root, "help")
    assert help_.returncode == 0 and "scan-from-file" in help_.stdout, help_


def test_an_account_scans_with_the_pattern_engine_into_its_own_reports(root):
    """The account's home comes from /etc/passwd: its reports land there."""
    r = run_in(root, "scan", "/home/alice/site", user=ALICE)
    assert r.returncode == 0, r
    sid = re.search(r"^SCANID: (\S+)$", r.stdout, re.M).group(1)
    listing = (root / f"home/alice/.torvelund/reports/{sid}.txt").read_text()
    assert listing == "/home/alice/site/up.php:{SUSPICIOUS}.php.fileupload.ptrn\n", r.stderr
    assert "| Files Scanned  | 2 " in r.stdout

