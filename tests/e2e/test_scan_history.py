"""report, scan-history and view-report over root's reports."""

import json
import re

from reports import INFECTED, REPORTS, scan_id

HEADER = re.compile(r"^\| .*SCAN ID.* \| .*QUARANTINE.* \| .*START TIME.* \| .*SCANNED.* \| "
                    r".*INFECTED.* \| .*STATUS.* \|$", re.M)


def test_history_lists_each_scan_and_report_reprints_one(installed):
    site = installed.scratch / "site"
    installed.write(site / "shell.php", INFECTED)
    ids = [scan_id(installed.run("scan", site)) for _ in range(3)]

    for command in (["scan-history"], ["report"]):
        r = installed.run(*command)
        assert sorted(re.findall(r"^\| (\d{8}-[0-9a-f]{6}) \| false ", r.stdout, re.M)) == sorted(ids)
        assert len(HEADER.findall(r.stdout)) == 2  # six files: a footer repeats the header
        assert "\x1b[1;42;97m" in r.stdout  # header colours even off a terminal

    for command in ("report", "view-report"):
        r = installed.run(command, ids[0])
        assert f"{site}/shell.php" in r.stdout and f"| {ids[0]}" in r.stdout


def test_view_report_without_or_with_an_unknown_id(installed):
    r = installed.run("view-report")
    assert r.stdout.startswith(
        "ERROR: No Scan ID provided. Run 'torvelund scan-history' to see the scan history\n\n")
    assert "view-report SCANID" in r.stdout
    r = installed.run("report", "20200101-abcdef")
    assert r.stdout.startswith("ERROR: Loading report. ")
    assert "20200101-abcdef.report" in r.stdout


def test_history_runs_oldest_to_newest_and_shows_how_each_scan_ended(installed):
    """Scan IDs begin with the day only: within a day their order is random."""
    scans = [("20261218-ffffff", 1797590000, "completed"), ("20261218-000000", 1797590600,
                                                           "interrupted"),
             ("20261218-888888", 1797590300, "error")]
    for sid, start, status in scans:
        installed.write(f"{REPORTS}/{sid}.txt", "")
        installed.write(f"{REPORTS}/{sid}.report", json.dumps({
            "id": sid, "files_scanned": 3, "files_infected": 0,
            "start_time": f"at {start}", "end_time": "", "status": status,
            "quarantine": False, "pid": 1, "scan_path": "/home/x\n", "start_time_unix": start,
            "end_time_unix": start + 5, "scan_time": "5 seconds",
            "report_file": f"{REPORTS}/{sid}.txt", "report_summary_file": f"{REPORTS}/{sid}.report",
            "scan_percent": 100}))
    r = installed.run("scan-history")
    rows = re.findall(r"^\| (\d{8}-[0-9a-f]{6}) \|.*\| (\w+) +\|$", r.stdout, re.M)
    assert rows == [("20261218-ffffff", "completed"), ("20261218-888888", "error"),
                    ("20261218-000000", "interrupted")]
    assert re.search(r"^\| Status +\| interrupted +\|$",
                     installed.run("view-report", "20261218-000000").stdout, re.M)
    assert "Status" not in installed.run("view-report", "20261218-ffffff").stdout


def test_the_report_records_the_start_paths(installed):
    site = installed.scratch / "site"
    installed.write(site / "a/shell.php", INFECTED)
    installed.write(site / "b/clean.php", "<?php echo 1;\n")
    sid = scan_id(installed.run("scan", site / "a", site / "b"))
    with open(f"{REPORTS}/{sid}.report", encoding="utf-8") as f:
        assert json.load(f)["scan_path"] == f"{site}/a\n{site}/b\n"
