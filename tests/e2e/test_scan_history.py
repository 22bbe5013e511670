"""report, scan-history and view-report over root's reports."""

import re

from reports import INFECTED, scan_id

HEADER = re.compile(r"^\| .*SCAN ID.* \| .*QUARANTINE.* \| .*START TIME.* \| .*SCANNED.* \| "
                    r".*INFECTED.* \|$", re.M)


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
