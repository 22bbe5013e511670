"""Failures in the middle of a write or a move: a disk that fills up while a list, a report or a
quarantined file with its record is written (a small tmpfs mounted in the test's own mount
namespace), and a quarantine killed with SIGKILL at random moments. Nothing may be lost, and no
half-written file may stand in place of a good one."""

import contextlib
import errno
import hashlib
import json
import os
import pathlib
import random
import signal
import subprocess
import time

import pytest

from accounts import place
from conftest import BIN, SANITIZER_ENV
from test_quarantine_scan import LIST, QUARANTINE, REPORT, REPORTS, SCAN_ID, record_scan

PAGE = 4096


@contextlib.contextmanager
def small_disk(path, size=64 * 1024):
    """A tmpfs of `size` bytes over `path` (created if missing), unmounted at the end."""
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", path],
                   check=True)
    try:
        yield pathlib.Path(path)
    finally:
        subprocess.run(["umount", "-l", path], check=False)


def fill(disk, room):
    """Fills the file system of the directory `disk` up to `room` bytes (rounded down to pages)."""
    filler = disk / ".filler"
    block = b"\0" * PAGE
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(block)
        except OSError as e:
            assert e.errno == errno.ENOSPC
    size = filler.stat().st_size
    os.truncate(filler, max(0, size - room))
    return filler


def snapshot(directory):
    """Name to content of every file under `directory`."""
    root = pathlib.Path(directory)
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*"))
            if p.is_file()}


def errors(run):
    return [e.message for e in run.log if e.level == "ERRO"]


@pytest.fixture
def alice(installed):
    return installed.add_user("alice")


def infected_files(world, account, count, size=200):
    """`count` files of `size` bytes in the account's web directory; path to content."""
    files = {}
    for i in range(count):
        content = (f"<?php /* infected {i} */ " + "x" * size)[:size].encode()
        files[str(place(world, account, f"public_html/f{i:03d}.php", content))] = content
    return files


def list_text(files):
    return "".join(f"{path}: Torvelund.Test.Marker-1\n" for path in files)


@pytest.mark.parametrize("room", [0, PAGE])
def test_full_reports_disk_keeps_the_list_and_report_of_a_quarantine(installed, alice, room):
    # A list of several pages: with a page of room the rewritten list is cut part-way.
    files = infected_files(installed, alice, 60)
    with small_disk(REPORTS) as disk:
        record_scan(installed, list_text(files))
        before = snapshot(disk)
        filler = fill(disk, room)
        r = installed.run("quarantine", SCAN_ID)
        after = snapshot(disk)
        del after[filler.name]
        assert after == before  # the old list and report, whole; nothing half-written beside
    assert "No space left on device" in r.stdout, r.stdout
    assert "Files Quarantined" not in r.stdout
    assert any("No space left on device" in e for e in errors(r)), r.stderr
    # The files moved before the failure keep their records in the quarantine.
    for path, content in files.items():
        assert not os.path.exists(path)
    records = [json.loads(p.read_text()) for p in pathlib.Path(QUARANTINE).glob("*.restoreinfo")]
    assert sorted(rec["file_path"] for rec in records) == sorted(files)
    for rec in records:
        assert pathlib.Path(rec["quar_path"]).read_bytes() == files[rec["file_path"]]


@pytest.mark.parametrize("room", [0, PAGE, 3 * PAGE])
def test_full_quarantine_disk_leaves_the_files_in_place(installed, alice, room):
    # The quarantine on another file system is filled by copies: one that does not fit must go,
    # with its record, and the file stays where it was.
    files = infected_files(installed, alice, 4, size=5 * PAGE)
    record_scan(installed, list_text(files))
    with small_disk(QUARANTINE) as disk:
        filler = fill(disk, room)
        r = installed.run("quarantine", SCAN_ID)
        left = snapshot(disk)
        del left[filler.name]
        # A record may stand only beside a whole quarantined file that it describes.
        quarantined = {}
        for name, data in left.items():
            if name.endswith(".restoreinfo"):
                rec = json.loads(data)
                assert left[pathlib.Path(rec["quar_path"]).name] == files[rec["file_path"]]
                quarantined[rec["file_path"]] = rec["quar_path"]
        assert len(left) == 2 * len(quarantined), sorted(left)
    for path, content in files.items():
        if path not in quarantined:
            assert pathlib.Path(path).read_bytes() == content
    assert len(quarantined) < len(files)
    assert "No space left on device" in r.stdout, r.stdout
    assert any("No space left on device" in e for e in errors(r)), r.stderr


def test_full_reports_disk_leaves_no_half_written_report_of_a_scan(installed, alice):
    infected_files(installed, alice, 3)
    with small_disk(REPORTS) as disk:
        filler = fill(disk, 0)
        r = installed.run("scan", "/home/alice/public_html")
        left = snapshot(disk)
        del left[filler.name]
        # Only whole files: a report that reads as JSON, no temporary files.
        for name, data in left.items():
            assert name.endswith((".report", ".txt")), name
            if name.endswith(".report"):
                json.loads(data)
    assert any("No space left on device" in e for e in errors(r)), r.stderr


def test_killed_quarantine_loses_no_file(installed, alice):
    """Quarantines of many files killed at random moments: after each, every file is at its
    path with its content, or quarantined with a record that restores it."""
    files = infected_files(installed, alice, 150)
    rng = random.Random(20261216)
    # How long a whole quarantine takes here, to spread the kills over it.
    record_scan(installed, list_text(files))
    started = time.monotonic()
    assert "Files Quarantined" in installed.run("quarantine", SCAN_ID).stdout
    duration = time.monotonic() - started
    iterations, killed, lost, half = 100, 0, 0, 0
    for _ in range(iterations):
        restore_all(installed, files)
        record_scan(installed, list_text(files))
        p = subprocess.Popen([BIN, "quarantine", SCAN_ID], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, cwd=installed.scratch,
                             env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
                                  **SANITIZER_ENV})
        time.sleep(rng.uniform(0, duration))
        if p.poll() is None:
            p.send_signal(signal.SIGKILL)
            killed += 1
        p.wait()
        lost_now, half_now = check_every_file(files)
        lost += lost_now
        half += half_now
    restore_all(installed, files)
    print(f"{iterations} quarantines, {killed} killed; files lost = {lost}, "
          f"half-written files = {half}")
    assert (lost, half) == (0, 0)
    assert killed > 0


def check_every_file(files):
    """(lost, half-written): files neither whole at their path nor whole in quarantine with a
    record naming them."""
    records = {}
    for info in pathlib.Path(QUARANTINE).glob("*.restoreinfo"):
        # A kill between the record and the move leaves a record (perhaps still empty) without
        # a file: the file is still at its path.
        if os.path.exists(info.with_suffix("")):
            rec = json.loads(info.read_text())
            assert rec["quar_path"] == str(info.with_suffix(""))
            records[rec["file_path"]] = rec["quar_path"]
    lost = half = 0
    for path, content in files.items():
        if os.path.exists(path):
            half += pathlib.Path(path).read_bytes() != content
        elif path in records:
            half += pathlib.Path(records[path]).read_bytes() != content
        else:
            lost += 1
    return lost, half


def restore_all(world, files):
    """Restores every quarantined file with restore-file, checks each is back whole, and empties
    the quarantine (records a kill left without their file included)."""
    quarantine = pathlib.Path(QUARANTINE)
    quarantined = [str(p) for p in quarantine.glob("*")
                   if p.is_file() and not p.name.endswith((".restoreinfo", ".tmp"))]
    if quarantined:
        r = world.run("restore-file", *quarantined)
        assert r.status == 0, r.stdout + r.stderr
    for path, content in files.items():
        assert hashlib.md5(pathlib.Path(path).read_bytes()).digest() == \
            hashlib.md5(content).digest(), path
    for p in quarantine.glob("*"):
        p.unlink()
