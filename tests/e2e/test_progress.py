"""The progress line of long scans: on standard error when it is a terminal, and nowhere else."""

import json
import re

import pytest

from conftest import parse_log
from reports import INFECTED, REPORTS, scan_id

ERASE = "\r\x1b[K"
UPLOADER = '<?php move_uploaded_file($_FILES["f"]["tmp_name"],$_GET["t"]);?>'
PROGRESS = re.compile(r"(Hashing|ClamAV|Second engine): \d+ of \d+ files, (--|\d+) files/s, "
                      r"(--|\d+:\d\d(:\d\d)?) left")
# What differs from one run to the next of the same scan.
RUN_FIELDS = ("id", "start_time", "end_time", "start_time_unix", "end_time_unix", "scan_time",
              "pid", "report_file", "report_summary_file", "scan_path")


def scan_command(world, command):
    """The arguments of `command` over a small site of two infected and two clean files."""
    top = "/home/acct/public_html"
    for name, body in (("a.php", INFECTED), ("b.php", UPLOADER), ("c.html", "<p>x</p>"),
                       ("d.js", "console.log(1);\n")):
        world.write(f"{top}/{name}", body)
    if command == "scan":
        return ["scan", top]
    if command == "scan-from-file":
        return ["scan-from-file", world.write(world.scratch / "list.txt", f"{top}\n")]
    return ["scan-all-accounts"]


def comparable(run):
    """Standard output, report and infected-file list of a run, without what every run varies."""
    sid = scan_id(run)
    with open(f"{REPORTS}/{sid}.report", encoding="utf-8") as f:
        report = {k: v for k, v in json.load(f).items() if k not in RUN_FIELDS}
    with open(f"{REPORTS}/{sid}.txt", "rb") as f:
        listing = f.read()
    stdout = re.sub(r"\| (Scan Id|Start Time|Scan Took) +\|[^|\n]*\|", r"| \1 |", run.stdout)
    return stdout.replace(sid, "SCANID"), report, listing


@pytest.mark.parametrize("command", ["scan", "scan-from-file", "scan-all-accounts"])
def test_a_terminal_shows_progress_and_nothing_else_changes(installed, mailbox, command):
    # The second run would take the first one's verdicts from the cache.
    args = [*scan_command(installed, command), "--no-cache"]
    shown = installed.run(*args, stderr_tty=True)
    plain = installed.run(*args)
    assert shown.status == plain.status == 0

    # Each step drew its line over the four files, each drawing erasing the one before, and
    # the line is erased when the scan ends.
    pieces = shown.stderr.split(ERASE)
    lines = [PROGRESS.fullmatch(piece) for piece in pieces if "files/s" in piece]
    assert lines and all(lines), shown.stderr
    assert {m.group(1) for m in lines} == {"Hashing", "ClamAV", "Second engine"}
    # The full-server scan also walks the rest of /home, so the total is the report's count.
    total = comparable(shown)[1]["files_scanned"]
    assert f"Hashing: {total} of {total} files" in shown.stderr
    assert f"ClamAV: 0 of {total} files" in shown.stderr
    assert f"Second engine: {total} of {total} files" in shown.stderr
    assert "files/s" not in shown.stderr[shown.stderr.rindex(ERASE):]
    # Without the line, standard error holds the same log entries, each run naming its own scan.
    entries = "".join(piece for piece in pieces if "files/s" not in piece)
    assert [e.message.replace(scan_id(shown), "SCANID") for e in parse_log(entries)] == [
        e.message.replace(scan_id(plain), "SCANID") for e in plain.log]

    assert "\r" not in plain.stderr and "files/s" not in plain.stderr
    assert comparable(shown) == comparable(plain)
    assert comparable(plain)[2].count(b"\n") == 2
